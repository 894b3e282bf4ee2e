#!/usr/bin/env bash
# The SPL map benchmark: builds bench_spl (Release) and runs it; when the 32-bit Windows
# toolchain and Wine are installed, builds the same benchmark as a 32-bit Windows program and runs
# it under Wine, then compares the two on the same scene.
#   bash scripts/bench.sh [receivers-x receivers-y]     (./run bench passes its arguments on)
# Build directories: $ZELK_BENCH_BUILD (default build-bench) and $ZELK_BENCH_BUILD_WIN32 (default
# build-bench-win32). The figures are terms (receivers x active points x frequencies) per second;
# ratios are taken within one run, so that a machine shared with others still compares fairly.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/deps.sh native
native=${ZELK_BENCH_BUILD:-build-bench}
win32=${ZELK_BENCH_BUILD_WIN32:-build-bench-win32}

quietly "$native/configure.log" cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON
quietly "$native/build.log" cmake --build "$native" -j "$ZELK_JOBS" --target bench_spl bench_model bench_map3d
echo "--- Linux, $(uname -m)"
"$native/bench/bench_spl" "$@" | tee "$native/bench_spl.txt"
echo "--- the extended model against the plain one, per source term"
"$native/bench/bench_model" | tee "$native/bench_model.txt"
echo "--- the map in three dimensions against the section, per source term; a plane of 100 000 receivers"
"$native/bench/bench_map3d" "${ZELK_BENCH_THREADS:-0}" | tee "$native/bench_map3d.txt"
# The optimiser on its 16-box scene, and a random search of ten times its evaluations.
quietly "$native/build-optimise.log" cmake --build "$native" -j "$ZELK_JOBS" --target bench_optimise
echo "--- optimiser, Linux"
"$native/bench/bench_optimise" | tee "$native/bench_optimise.txt"

echo "--- Dask local clusters of 1, 2, 4, 8 one-thread workers: a large map and the optimiser"
bash scripts/deps.sh python dask
quietly "$native/build-zelk.log" cmake --build "$native" -j "$ZELK_JOBS" --target zelk
ZELK_LIBRARY="$PWD/$native/libzelk.so" /usr/bin/python3 bench/bench_distributed.py | tee "$native/bench_distributed.txt"
echo "--- the command-line tool on a large map"
ZELK_LIBRARY="$PWD/$native/libzelk.so" /usr/bin/python3 bench/bench_tool.py --chunks | tee "$native/bench_tool.txt"

if ! command -v i686-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  echo "(no 32-bit Windows toolchain or Wine: the Windows comparison is skipped; bash scripts/deps.sh wine)"
  exit 0
fi
quietly "$win32/configure.log" cmake -S . -B "$win32" -G Ninja --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON
quietly "$win32/build.log" cmake --build "$win32" -j "$ZELK_JOBS" --target bench_spl
echo "--- 32-bit Windows build under Wine"
bash scripts/wine-env.sh "$win32/bench/bench_spl.exe" "$@" | tr -d '\r' | tee "$win32/bench_spl.txt"

# The Windows build's time over the Linux build's, for the same scene and kernel choice.
/usr/bin/python3 - "$native/bench_spl.txt" "$win32/bench_spl.txt" <<'PY'
import re, sys
def result(path):
    line = [l for l in open(path) if l.startswith("result:")][-1]
    return {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", line)}
linux, wine = result(sys.argv[1]), result(sys.argv[2])
for key, label in (("one_thread_s", "one thread"), ("all_threads_s", "all threads"), ("export_s", "X_CONTOUR_SPL")):
    ratio = wine[key] / linux[key]
    print(f"32-bit Windows / Linux time, {label:13s}: {ratio:5.2f}  ({wine[key]:.3f} s / {linux[key]:.3f} s)")
PY
