#!/usr/bin/env bash
# The long fuzz run (./run fuzz [MINUTES]): builds the targets as the short pass does, then fuzzes
# each for MINUTES (default 30) with three processes per target (nine cores in all), the three
# targets at once. The working corpora grow in build-fuzz/long/<target>/corpus from the committed seeds;
# findings go to build-fuzz/long/<target>/artifacts and the run goes on after them. At the end it
# prints the executions of each target and fails if anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
minutes=${1:-30}
source scripts/lib.sh
bash scripts/deps.sh native fuzz
quietly build-fuzz/configure.log cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
quietly build-fuzz/build.log cmake --build build-fuzz -j "$ZELK_JOBS" --target fuzz_exports fuzz_extensions fuzz_smoothing
targets="exports extensions smoothing"

declare -A pids
for target in $targets; do
  work="$root/build-fuzz/long/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  # Fork mode starts the binary afresh for every job: a copy keeps the run on the build it began
  # with, whatever is rebuilt meanwhile.
  cp "$root/build-fuzz/fuzz_$target" "$work/fuzz_$target"
  (cd "$work" && "$work/fuzz_$target" -fork=3 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time=$((minutes * 60)) -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/" \
    corpus "$root/fuzz/corpus/$target" >log 2>&1) &
  pids[$target]=$!
  echo "fuzz_$target: running for $minutes min, log $work/log"
done

failed=0
for target in $targets; do
  work="$root/build-fuzz/long/$target"
  wait "${pids[$target]}" || true
  # The last progress line of fork mode: "#<executions>: cov: ... crash: <c> ..."
  last=$(grep -E '^#[0-9]+: cov' "$work/log" | tail -1)
  found=$(find "$work/artifacts" -type f | wc -l)
  echo "fuzz_$target: ${last:-no progress line}"
  echo "fuzz_$target: $found finding(s) in $work/artifacts"
  [ "$found" -eq 0 ] || failed=1
done
exit $failed
