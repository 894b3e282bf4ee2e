#!/usr/bin/env bash
# The Python package against the real library: binding, model, bands, design files, command line,
# and the Dask runs (processes on 127.0.0.1), against libzelk.so of build/ (or $ZELK_BUILD_DIR),
# brought up to date first. Counts pytest's tests from its JUnit report.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build=${ZELK_BUILD_DIR:-build}
bash scripts/deps.sh native python dask
# Up to date whatever ran before: a library older than the sources would test the wrong engine.
if [ ! -f "$build/build.ninja" ]; then
  quietly "$build/configure.log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
quietly "$build/build-zelk.log" cmake --build "$build" -j "$ZELK_JOBS" --target zelk
export ZELK_LIBRARY="$PWD/$build/libzelk.so"

report="$zelk_logs/pytest.xml"
rm -f "$report"
# pytest's own report, less the line that names the JUnit file. Debian's Dask scheduler calls a
# function of Debian's tornado that this tornado deprecates: a warning inside the two packages,
# about nothing this project does, so it is not shown.
set +e
/usr/bin/python3 -m pytest tests/python -q -p no:cacheprovider --junitxml="$report" \
  -W "ignore:make_current is deprecated:DeprecationWarning:tornado.ioloop" 2>&1 | grep -v -- '- generated xml file: '
status=${PIPESTATUS[0]}
set -e

if counts=$(junit_counts "$report" 2>/dev/null); then
  record $counts
else
  failed "pytest wrote no readable report ($report)"
fi
[ $status -eq 0 ] || exit $status
finish
