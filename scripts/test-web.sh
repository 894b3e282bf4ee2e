#!/usr/bin/env bash
# The browser designer end to end: builds the WebAssembly engine and the native library from the
# same sources, then drives the page in headless Chromium (playwright-core) and compares its maps
# and EQ curves with the native library's and its library calls with the command-line tool's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh web native
command -v npm >/dev/null || { echo "npm is missing (it comes with the nodejs package of the machine)" >&2; exit 1; }

bash web/build.sh

# The native library and the replay program that feeds it the page's scenes.
cmake -S . -B build-wasm-native -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF >/dev/null
cmake --build build-wasm-native -j 6 --target zelk
g++ -O2 -std=c++20 -Wall -Wextra -I"$root/include" web/tests/native/replay.cpp -L"$root/build-wasm-native" -lzelk \
  -Wl,-rpath,"$root/build-wasm-native" -o build-wasm-native/replay

cd web
ZELK_REPLAY="$root/build-wasm-native/replay" ZELK_CHROMIUM=/usr/lib/chromium/chromium \
  ZELK_WEB_ARTEFACTS="$root/build-wasm/web-test" node --test tests/
