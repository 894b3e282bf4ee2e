#!/usr/bin/env bash
# Builds the page into web/dist/: the engine as WebAssembly in three builds, and the page's own
# scripts bundled with their npm libraries (so that the page needs no network when it runs).
#   zelk.js + zelk.wasm                  128-bit SIMD, one thread (the page's default)
#   zelk-threads.js + .wasm + .worker.js SIMD and WebAssembly threads (a cross-origin isolated page)
#   zelk-scalar.js + zelk-scalar.wasm    no SIMD (for comparison, ?engine=scalar)
#   zelk-relaxed.*, zelk-threads-relaxed.*  the two SIMD builds with relaxed SIMD's multiply-add
#                                        (chosen where the browser has it, ?relaxed=0 declines)
#   page.js, worker.js                   web/src bundled by esbuild (pinned in package-lock.json)
# The engine's own sources are compiled by the project's CMake (Emscripten toolchain) into
# build-wasm/, build-wasm-threads/, build-wasm-scalar/ and the two -relaxed twins of the first
# two; the module adds the page's small wrapper, web/engine/web_exports.cpp.
# Usage: web/build.sh [simd|threads|scalar|page|all]   (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
web=$(pwd)/web
# ZELK_SOURCE_DIR: the engine's source tree (default: this repository).
root=${ZELK_SOURCE_DIR:-$(pwd)}
# Build directories: $prefix (SIMD), $prefix-threads and $prefix-scalar, in this repository.
prefix=${ZELK_WASM_BUILD:-build-wasm}
which=${1:-all}
# Debian's Emscripten linker finds node-acorn only through NODE_PATH.
export NODE_PATH=/usr/share/nodejs
mkdir -p web/dist

# The module's exports: the library's (boundary/zelk.map's global names; the message handler is
# the module's onZelkMessage instead), and the allocator the page fills arguments with.
exports=$(sed -n '/global:/,/local:/p' "$root/boundary/zelk.map" | sed -n 's/^ *\([A-Z_0-9]*\);$/_\1/p' |
  grep -vx '_ZELK_SET_MESSAGE_HANDLER' | tr '\n' ',')_malloc,_free

# The relaxed-SIMD twin of a SIMD build: the half-turn kernel's multiply-adds become one
# instruction each, fused where the machine fuses. The toolchain writes the draft opcode; the
# standard one is put in its place (web/engine/relaxed_madd.mjs) and the module must validate.
relaxed_variant() {  # name build-dir extra-compile-flags [extra-link-flags]
  build_variant "$1" "$2" "$3 -mrelaxed-simd" ${4:+"$4"}
  node "$web/engine/relaxed_madd.mjs" "web/dist/$1.wasm"
  wasm-validate --enable-relaxed-simd --enable-threads "web/dist/$1.wasm"
  local count
  count=$(wasm-objdump -d "web/dist/$1.wasm" | grep -c 'f64x2\.relaxed_madd' || true)
  if [ "$count" -eq 0 ]; then
    echo "web/dist/$1.wasm holds no relaxed multiply-add" >&2
    exit 1
  fi
}

build_variant() {  # name build-dir extra-compile-flags [extra-link-flags]
  # The single-thread builds also run on the page's own thread (its rules take the point
  # spacing from the engine); the threaded one only in the engine's worker.
  local name=$1 dir=$2 flags=$3 link=${4:-"-sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sENVIRONMENT=web,worker,node"}
  # No -ffast-math anywhere; the project's CMake adds -ffp-contract=off -fno-fast-math itself.
  mkdir -p "$dir"
  emcmake cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$flags" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; exit 1; }
  cmake --build "$dir" -j 6 --target zelk_engine >"$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; exit 1; }
  # The page tells the SPL map how many threads it may use (src/engine.js): 1 in the
  # single-thread builds, the pool's size in the threaded one.
  em++ -O3 $flags -ffp-contract=off -fno-fast-math -std=c++20 -I"$root" -I"$root/include" \
    "$web/engine/web_exports.cpp" "$dir/libzelk_engine.a" -o "$web/dist/$name.js" \
    -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createZelk \
    $link -sFILESYSTEM=0 \
    -sEXPORTED_FUNCTIONS="$exports" -sALLOW_TABLE_GROWTH=1 \
    -sEXPORTED_RUNTIME_METHODS=HEAPU8,HEAPF32,HEAPF64,HEAP32,addFunction,removeFunction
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
  relaxed_variant zelk-relaxed "$prefix-relaxed" "-msimd128 -fopenmp-simd"
fi
if [ "$which" = all ] || [ "$which" = threads ]; then
  # Shared memory cannot grow cheaply under threads (every view of it would have to be renewed
  # from JavaScript): a fixed 256 MiB, far more than a map needs, as the page computes a map in
  # slices of a few thousand receivers. The pool starts its 16 workers with the module, so that
  # the first map waits for none; the page uses as many as the machine has cores.
  build_variant zelk-threads "$prefix-threads" "-msimd128 -fopenmp-simd -pthread" \
    "-sINITIAL_MEMORY=268435456 -sALLOW_MEMORY_GROWTH=0 -sPTHREAD_POOL_SIZE=16 -sENVIRONMENT=worker,node"
  relaxed_variant zelk-threads-relaxed "$prefix-threads-relaxed" "-msimd128 -fopenmp-simd -pthread" \
    "-sINITIAL_MEMORY=268435456 -sALLOW_MEMORY_GROWTH=0 -sPTHREAD_POOL_SIZE=16 -sENVIRONMENT=worker,node"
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
if [ "$which" = all ] || [ "$which" = page ]; then
  # The npm libraries, as pinned by the lock file, from the npm registry: installed once, and
  # again only when the lock changes (the stamp holds the hash of the lock they came from).
  stamp=web/node_modules/.zelk-package-lock.sha256
  lock=$(sha256sum web/package-lock.json | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock" ]; then
    echo "web: installing the node modules of web/package-lock.json from the npm registry"
    mkdir -p "$prefix"
    (cd web && npm ci --no-audit --no-fund --loglevel=error) >"$prefix/npm-ci.log" 2>&1 \
      || { cat "$prefix/npm-ci.log" >&2; exit 1; }
    echo "$lock" >"$stamp"
  fi
  (cd web && node_modules/.bin/esbuild page=src/main.js worker=src/worker.js --bundle --format=esm \
    --target=chrome100 --outdir=dist --log-level=warning)
fi
