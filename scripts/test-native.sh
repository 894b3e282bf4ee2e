#!/usr/bin/env bash
# Builds libzelk.so and the C++ suite, checks the exported symbols and runs the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh native
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"

# libzelk.so exports exactly the five operations and the two extensions.
expected="VBMSGBOX X_CONTOUR_SPL X_SPARRAY X_SPARRAYINIT X_STACKEQ ZELK_COVERAGE ZELK_OPTIMISE ZELK_SET_MESSAGE_HANDLER ZELK_SET_THREADS"
actual=$(nm -D --defined-only build/libzelk.so | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "libzelk.so exports: $actual" >&2
  echo "expected:           $expected" >&2
  exit 1
fi
echo "libzelk.so exports: $actual"

ctest --test-dir build --output-on-failure -j "$jobs"
