#!/usr/bin/env bash
# The short fuzz pass of ./run test: builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build-fuzz, replays the committed corpus fuzz/corpus/<target>
# and fuzzes each target from it for a bounded time, the targets side by side. Each target's run
# counts as one test.
#   ZELK_FUZZ_SECONDS  seconds of fuzzing per target (default 50)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib.sh
bash scripts/deps.sh native fuzz
quietly build-fuzz/configure.log cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
quietly build-fuzz/build.log cmake --build build-fuzz -j "$ZELK_JOBS" --target fuzz_exports fuzz_extensions fuzz_smoothing
seconds=${ZELK_FUZZ_SECONDS:-50}
targets="exports extensions smoothing"

declare -A pids
for target in $targets; do
  work="$root/build-fuzz/short/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go to the working corpus; the committed one is only read.
  (cd "$work" && "$root/build-fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" corpus "$root/fuzz/corpus/$target" >log 2>&1) &
  pids[$target]=$!
done

for target in $targets; do
  work="$root/build-fuzz/short/$target"
  if wait "${pids[$target]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    passed "fuzz_$target: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    failed "fuzz_$target: FINDING (log: $work/log, input: $work/artifacts/)"
    grep -E "broken promise|ERROR|runtime error|SUMMARY" "$work/log" | head -20 >&2 || true
  fi
done
finish
