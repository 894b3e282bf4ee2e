#!/usr/bin/env bash
# The Python package against the real library: binding, model, bands, design files, command line.
# Builds libzelk.so in build/ (or $ZELK_BUILD_DIR) when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZELK_BUILD_DIR:-build}
bash scripts/deps.sh python dask
if [ ! -f "$build/libzelk.so" ]; then
  bash scripts/deps.sh native
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 6 --target zelk
fi
export ZELK_LIBRARY="$PWD/$build/libzelk.so"
/usr/bin/python3 -m pytest tests/python -q
