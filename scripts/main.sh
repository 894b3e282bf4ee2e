#!/usr/bin/env bash
# The main job: builds libzelk.so, then renders every design in examples/ into out/<name>/
# (SPL maps per band, audience-line levels, EQ curves, CSV and NPZ) and prints, per audience line
# and band, the range of levels in dB. The build folder is build/ unless ZELK_BUILD_DIR says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZELK_BUILD_DIR:-build}
source scripts/lib.sh
bash scripts/deps.sh native python
quietly "$build/configure.log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
quietly "$build/build-zelk.log" cmake --build "$build" -j "$ZELK_JOBS" --target zelk
export ZELK_LIBRARY="$PWD/$build/libzelk.so"

for design in examples/*.toml; do
  name=$(basename "$design" .toml)
  echo
  echo "== $design"
  ./zelk map "$design" -o "out/$name" --isobars 3
  ./zelk eq "$design" -o "out/$name"
done
echo
echo "pictures: $(ls out/*/*.png | wc -l) PNG files in $PWD/out/ (for example out/main_hang_metres/map_04_1kHz.png)"
