#!/usr/bin/env bash
# Tests of ./run and of the counting in scripts/lib.sh, which every other stage's numbers pass
# through: the counts of real ctest, pytest and node reports (scripts/fixtures/), and ./run test
# itself on a scratch copy whose stages pass, fail, die, stay silent or are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib.sh
fixtures=scripts/fixtures
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# expect WHAT WANTED ACTUAL: one counted check, named only when it fails.
checks=0
expect() {
  checks=$((checks + 1))
  if [ "$2" = "$3" ]; then
    record 1 0
  else
    failed "$1: expected \"$2\", got \"$3\""
  fi
}

# ctest_log_counts on LOG with ctest's STATUS: the recorded counts and its own status.
ctest_case() {
  local log=$1 status=$2 counts="$scratch/ctest.counts" rc=0
  rm -f "$counts"
  (ZELK_COUNTS="$counts" ctest_log_counts "$log" "$status" probe >/dev/null 2>&1) || rc=$?
  echo "$(cat "$counts" 2>/dev/null) status $rc"
}

# ---- GoogleTest cases from ctest logs -----------------------------------------------------------
# The mixed log: a whole executable with 2 passing cases and 1 failing, discovered cases B.fine
# (passes), B.bad (fails), B.crash (a segmentation fault before any summary line), a program that is
# not a GoogleTest one (passes) and a test whose executable is missing.
sed 's/$/\r/' "$fixtures/ctest-mixed.log" >"$scratch/ctest-crlf.log"
cat >"$scratch/ctest-none.log" <<'LOG'
Test project /src/probe/b
No tests were found!!!
LOG
grep -v 'Test #6\|^6: ' "$fixtures/ctest-mixed.log" | grep -v 'Test #[234]\|^[234]: ' >"$scratch/ctest-passing.log"
# what | log | ctest's status | recorded counts and the status of the count
while IFS='|' read -r what log status wanted; do
  expect "ctest log: $what" "$wanted" "$(ctest_case "$log" "$status")"
done <<CASES
executables, discovered cases, a crash and a missing program|$fixtures/ctest-mixed.log|8|4 4 status 1
the same with CR LF line ends (Wine)|$scratch/ctest-crlf.log|8|4 4 status 1
no test at all|$scratch/ctest-none.log|0|0 1 status 1
only passing tests, one of them not a GoogleTest program|$scratch/ctest-passing.log|0|2 0 status 0
passing tests, but ctest failed|$scratch/ctest-passing.log|8|2 1 status 1
CASES

# The output of each failed test is shown, the passing ones' is not.
shown=$( (ZELK_COUNTS= ctest_log_counts "$fixtures/ctest-mixed.log" 8 probe 2>&1 >/dev/null) || true)
expect "ctest log: the failed case's assertion is shown" yes "$(grep -q 'a.cpp:3: Failure' <<<"$shown" && echo yes || echo no)"
expect "ctest log: a passing test's output is not shown" no "$(grep -q 'B.fine' <<<"$shown" && echo yes || echo no)"

# ---- pytest's JUnit report and node's TAP report -------------------------------------------------
# pytest: 8 tests of which 1 failed, 1 errored in its fixture, 1 skipped.
expect "pytest report: failures and errors failed, skipped ones not passed" "5 2" "$(junit_counts "$fixtures/pytest.xml")"
echo '<testsuites></testsuites>' >"$scratch/empty.xml"
expect "pytest report without a test suite is refused" refused "$(junit_counts "$scratch/empty.xml" 2>/dev/null || echo refused)"
# node: 2 passed, 1 failed, 1 cancelled by a timeout, 1 skipped; a test printed "pass 99" first.
expect "node report: cancelled counts as failed, a test's own output is not the summary" "2 2" \
  "$(tap_counts "$fixtures/node.tap")"
head -n 40 "$fixtures/node.tap" >"$scratch/cut.tap"
expect "node report cut off before its summary is refused" refused "$(tap_counts "$scratch/cut.tap" || echo refused)"

# ---- ./run test on a scratch copy ----------------------------------------------------------------
copy="$scratch/project"
mkdir -p "$copy/scripts"
cp run "$copy/run"
cp scripts/lib.sh "$copy/scripts/lib.sh"
stage() {  # NAME BODY: a stage script of the copy
  printf '%s\n' 'set -euo pipefail' 'source "$(dirname "$0")/lib.sh"' "$2" >"$copy/scripts/test-$1.sh"
}
stage good 'record 3 0'
stage failing 'passed one; failed two; finish'
stage dies 'echo "half way" >&2; exit 3'
stage silent 'exit 0'
stage lies 'record 5 0; exit 1'
stage garbled 'record 2 0; echo "1 x" >>"$ZELK_COUNTS"; echo "3 passed, 0 failed" >>"$ZELK_COUNTS"'
stage nested 'record 1 0; bash "$(dirname "$0")/test-good.sh"'
run_copy() {  # ARG...: ./run's last line and exit status, on one line
  local out rc=0
  out=$("$copy/run" "$@" 2>&1) || rc=$?
  echo "$(tail -n 1 <<<"$out") / exit $rc"
}
# what | arguments | the last line and the exit status
while IFS='|' read -r what args wanted; do
  # shellcheck disable=SC2086  # the arguments split at spaces
  expect "./run $what" "$wanted" "$(run_copy $args)"
done <<CASES
test with every stage passing|test good|3 passed, 0 failed / exit 0
test sums a stage that counted a failure|test good failing|4 passed, 1 failed / exit 1
test counts a stage that died without counts as one failed|test dies good|3 passed, 1 failed / exit 1
test counts a stage that ended well but counted nothing as failed|test silent|0 passed, 1 failed / exit 1
test counts a failed stage that counted no failure as one failed|test lies|5 passed, 1 failed / exit 1
test counts a missing stage as failed|test good nowhere|3 passed, 1 failed / exit 1
test counts each line of a stage's counts that is not two numbers as failed|test garbled|2 passed, 2 failed / exit 1
test keeps a stage's counts from the programs it starts|test nested|1 passed, 0 failed / exit 0
test takes a stage's name with its prefix too|test test-good|3 passed, 0 failed / exit 0
test runs every stage after failures|test dies failing nowhere good|4 passed, 3 failed / exit 1
main fails when its script is missing|main|run: $copy/scripts/main.sh is missing / exit 1
CASES
out=$("$copy/run" test dies silent nowhere good 2>&1 || true)
named=$(grep -cE '^test-(dies|silent|nowhere) ended with status' <<<"$out" || true)
expect "./run test names every stage that failed without counting it" 3 "$named"
expect "./run test runs a stage after the ones that failed" yes "$(grep -q '^test-good .* 3 passed' <<<"$out" && echo yes || echo no)"

# Help lists every command, with status 0; an unknown command gets status 2.
help=$("$copy/run")
for command in main test bench fuzz web package; do
  expect "./run lists $command" 1 "$(grep -c "^  ./run $command" <<<"$help")"
done
expect "./run help ends with status 0" 0 "$("$copy/run" help >/dev/null 2>&1; echo $?)"
expect "./run with an unknown command ends with status 2" 2 "$("$copy/run" nonsense >/dev/null 2>&1 || echo $?)"

# quietly: silent when the command succeeds, its whole output when it fails, and its status.
expect "quietly prints nothing when the command succeeds" "" "$(quietly "$scratch/q.log" sh -c 'echo noise; echo more >&2' 2>&1)"
loud=$(quietly "$scratch/q.log" sh -c 'echo first; echo second >&2; exit 4' 2>&1 || echo "status $?")
expect "quietly shows a failed command's output and status" "yes" \
  "$(grep -q first <<<"$loud" && grep -q second <<<"$loud" && grep -q 'status 4' <<<"$loud" && echo yes || echo no)"
echo "./run and its counting: $((checks - zelk_failed)) passed, $zelk_failed failed"
finish
