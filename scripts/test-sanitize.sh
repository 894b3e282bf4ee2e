#!/usr/bin/env bash
# The C++ suite built and run under AddressSanitizer and UndefinedBehaviorSanitizer, in build-sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/deps.sh native
quietly build-sanitize/configure.log cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=ON -DZELK_BUILD_TESTS=ON
quietly build-sanitize/build.log cmake --build build-sanitize -j "$ZELK_JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest_counted build-sanitize "C++ suite under the sanitizers"
