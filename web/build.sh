#!/usr/bin/env bash
# Builds the engine as WebAssembly into web/dist/: zelk.js + zelk.wasm with 128-bit SIMD, and
# zelk-scalar.js + zelk-scalar.wasm without (for comparison). The engine's own sources are
# compiled by the project's CMake (Emscripten toolchain) into build-wasm/ and build-wasm-scalar/;
# the module adds the page's small wrapper, web/engine/web_exports.cpp.
# Usage: web/build.sh [simd|scalar|all]   (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
web=$(pwd)/web
# ZELK_SOURCE_DIR: the engine's source tree (default: this repository).
root=${ZELK_SOURCE_DIR:-$(pwd)}
# Build directories: $prefix (SIMD) and $prefix-scalar, in this repository.
prefix=${ZELK_WASM_BUILD:-build-wasm}
which=${1:-all}
# Debian's Emscripten linker finds node-acorn only through NODE_PATH.
export NODE_PATH=/usr/share/nodejs
mkdir -p web/dist

exports=_X_SPARRAYINIT,_X_SPARRAY,_X_CONTOUR_SPL,_X_STACKEQ,_VBMSGBOX,_ZELK_SET_THREADS,_ZELK_POINT_SPACING,_ZELK_GET_REGISTER,_ZELK_COVERAGE,_ZELK_OPTIMISE,_ZELK_WEB_POW,_ZELK_WEB_HYPOT,_malloc,_free

build_variant() {  # name build-dir extra-compile-flags
  local name=$1 dir=$2 flags=$3
  # No -ffast-math anywhere; the project's CMake adds -ffp-contract=off -fno-fast-math itself.
  mkdir -p "$dir"
  emcmake cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$flags" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; exit 1; }
  cmake --build "$dir" -j 6 --target zelk_engine
  # One worker, no threads: the SPL map is told to use the caller's thread only (src/engine.js).
  em++ -O3 $flags -ffp-contract=off -fno-fast-math -std=c++20 -I"$root" -I"$root/include" \
    "$web/engine/web_exports.cpp" "$dir/libzelk_engine.a" -o "$web/dist/$name.js" \
    -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createZelk -sENVIRONMENT=worker,node \
    -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sFILESYSTEM=0 \
    -sEXPORTED_FUNCTIONS="$exports" -sEXPORTED_RUNTIME_METHODS=HEAPU8,HEAPF32,HEAPF64,HEAP32
}

if [ "$which" = all ] || [ "$which" = simd ]; then
  build_variant zelk "$prefix" "-msimd128 -fopenmp-simd"
  # The SIMD build must really hold vector instructions, not only be allowed to.
  count=$(wasm-objdump -d web/dist/zelk.wasm | grep -cE '(f64x2|f32x4|i32x4|v128)\.' || true)
  echo "web/dist/zelk.wasm: $count SIMD instructions"
  if [ "$count" -eq 0 ]; then
    echo "web/dist/zelk.wasm holds no SIMD instruction" >&2
    exit 1
  fi
fi
if [ "$which" = all ] || [ "$which" = scalar ]; then
  build_variant zelk-scalar "$prefix-scalar" ""
  # ... and the scalar one none, or the comparison of the two would mean nothing.
  count=$(wasm-objdump -d web/dist/zelk-scalar.wasm | grep -cE '(f64x2|f32x4|i32x4|v128)\.' || true)
  if [ "$count" -ne 0 ]; then
    echo "web/dist/zelk-scalar.wasm holds $count SIMD instructions" >&2
    exit 1
  fi
fi
