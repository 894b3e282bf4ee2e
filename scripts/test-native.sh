#!/usr/bin/env bash
# Builds libzelk.so and the C++ suite in build/, checks the exported symbols and runs the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/deps.sh native
quietly build/configure.log cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
quietly build/build.log cmake --build build -j "$ZELK_JOBS"

# libzelk.so exports exactly the five operations and the extensions listed in boundary/zelk.map.
expected="VBMSGBOX X_CONTOUR_SPL X_SPARRAY X_SPARRAYINIT X_STACKEQ ZELK_AIR_ATTENUATION ZELK_A_WEIGHTING ZELK_BAND_LABEL ZELK_BROADBAND ZELK_CONTOUR_SPL_MODEL ZELK_COVERAGE ZELK_EVALUATE_DESIGNS ZELK_GET_REGISTER ZELK_OPTIMISE ZELK_OPTIMISE_DESCEND ZELK_OPTIMISE_MODEL ZELK_OPTIMISE_REFERENCE ZELK_OPTIMISE_RUN ZELK_OPTIMISE_TERMS ZELK_POINT_COUNT ZELK_POINT_SPACING ZELK_SET_MESSAGE_HANDLER ZELK_SET_THREADS"
actual=$(nm -D --defined-only build/libzelk.so | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" = "$expected" ]; then
  passed "libzelk.so exports: $actual"
else
  failed "libzelk.so exports: $actual; expected: $expected"
fi

ctest_counted build "C++ suite" || true
finish
