#!/usr/bin/env bash
# Builds libzelk.so and the C++ suite in build/, checks the exported symbols and runs the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/deps.sh native
quietly build/configure.log cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=ON
quietly build/build.log cmake --build build -j "$ZELK_JOBS"

# libzelk.so exports exactly the five operations and the extensions listed in boundary/zelk.map
# (its global names), nothing else.
expected=$(sed -n '/global:/,/local:/p' boundary/zelk.map | sed -n 's/^ *\([A-Z_0-9]*\);$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
actual=$(nm -D --defined-only build/libzelk.so | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" = "$expected" ]; then
  passed "libzelk.so exports: $actual"
else
  failed "libzelk.so exports: $actual; expected: $expected"
fi

ctest_counted build "C++ suite" || true
finish
