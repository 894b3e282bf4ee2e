#!/usr/bin/env bash
# The browser designer end to end: builds the WebAssembly engine and the native library from the
# same sources, then drives the page in headless Chromium (playwright-core) and compares its maps
# and EQ curves with the native library's and its library calls with the command-line tool's.
# web/build.sh fetches the node modules from the npm registry, pinned by web/package-lock.json,
# only when web/node_modules is missing or the lock file changed since they were. Counted: the
# tests of node's test runner.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib.sh
bash scripts/deps.sh web native

# The build's own lines (the SIMD count, a fetch of the node modules) stay in its log.
quietly "$zelk_logs/web-build.log" bash web/build.sh

# The native library and the replay program that feeds it the page's scenes.
quietly build-wasm-native/configure.log \
  cmake -S . -B build-wasm-native -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF
quietly build-wasm-native/build.log cmake --build build-wasm-native -j "$ZELK_JOBS" --target zelk
quietly build-wasm-native/replay.log g++ -O2 -std=c++20 -Wall -Wextra -I"$root/include" web/tests/native/replay.cpp \
  -L"$root/build-wasm-native" -lzelk -Wl,-rpath,"$root/build-wasm-native" -o build-wasm-native/replay

# (web/build.sh installed the node modules of web/package-lock.json: it bundles the page with them.)

# The runner's report (TAP), with anything the tests or the programs they start print, goes to a
# log that is shown only when something failed; a second copy of the report alone, kept apart from
# that output, gives the counts.
tap="$zelk_logs/web-tests.tap"
report="$zelk_logs/web-tests.log"
rm -f "$tap" "$report"
status=0
(cd web && ZELK_REPLAY="$root/build-wasm-native/replay" ZELK_CHROMIUM=/usr/lib/chromium/chromium \
  ZELK_WEB_ARTEFACTS="$root/build-wasm/web-test" node --test --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$tap" tests/) >"$report" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  echo "---- the page's tests failed (exit $status); their report ($report):" >&2
  cat "$report" >&2
  echo "----" >&2
fi
if counts=$(tap_counts "$tap"); then
  record $counts
else
  failed "node's test runner wrote no summary ($tap)"
fi
[ $status -eq 0 ] || exit $status
finish
