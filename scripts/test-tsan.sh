#!/usr/bin/env bash
# The threads under ThreadSanitizer: the whole C++ suite built with -fsanitize=thread in build-tsan/
# (the SPL map's threads, the re-entry and concurrency tests of the host calls, and the rest, the
# transform's tests included), then a short pass of the exports fuzz target built with clang under
# ThreadSanitizer in build-fuzz-tsan/, whose maps start a second thread (the fuzz build's lower thread
# threshold). Any report of a race fails the stage.
#   ZELK_TSAN_FUZZ_SECONDS  seconds of fuzzing (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib.sh
bash scripts/deps.sh native fuzz
quietly build-tsan/configure.log cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_TSAN=ON -DZELK_BUILD_TESTS=ON
quietly build-tsan/build.log cmake --build build-tsan -j "$ZELK_JOBS"
# halt_on_error: a race ends its test, which then counts as failed.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_counted build-tsan "C++ suite under ThreadSanitizer" || true

quietly build-fuzz-tsan/configure.log cmake -S fuzz -B build-fuzz-tsan -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZELK_FUZZ_SANITIZERS=thread
quietly build-fuzz-tsan/build.log cmake --build build-fuzz-tsan -j "$ZELK_JOBS" --target fuzz_exports
seconds=${ZELK_TSAN_FUZZ_SECONDS:-20}
work="$root/build-fuzz-tsan/short"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
if (cd "$work" && TSAN_OPTIONS=halt_on_error=1 "$root/build-fuzz-tsan/fuzz_exports" -max_total_time="$seconds" \
  -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" corpus \
  "$root/fuzz/corpus/exports" >log 2>&1); then
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  threads=$(grep -o '[0-9]* of [0-9]* thread cross-checks compared maps of different thread counts' "$work/log" | tail -1)
  passed "fuzz_exports under ThreadSanitizer: ${runs:-?} inputs in ${seconds} s, no finding; ${threads:-no thread cross-check}"
else
  failed "fuzz_exports under ThreadSanitizer: FINDING (log: $work/log, input: $work/artifacts/)"
  grep -E "WARNING: ThreadSanitizer|ERROR|SUMMARY" "$work/log" | head -20 >&2 || true
fi
finish
