# Shared by the stages behind ./run (sourced, never run by itself): quiet steps and counted results.
#   quietly LOG CMD [ARG...]   runs CMD with all its output in LOG; prints LOG only when CMD fails
#   record PASSED FAILED       adds to this stage's counts (the file $ZELK_COUNTS that ./run test gives)
#   passed TEXT / failed TEXT  one check of the stage's own: prints "ok    TEXT" / "FAIL  TEXT", counted
#   ctest_counted DIR LABEL [CTEST-ARG...]
#                              runs the ctest tests of build directory DIR and counts their GoogleTest cases
#   junit_counts XML / tap_counts TAP
#                              print "PASSED FAILED" of a JUnit report (pytest) or a TAP report (node)
#   finish                     ends the stage: status 1 if anything counted failed, else 0
# Outside ./run test ($ZELK_COUNTS unset) the counts are only printed.

zelk_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Logs of the steps that belong to no build directory (package installs, the node modules).
zelk_logs="$zelk_root/build-logs"
# Parallel jobs of the builds and the test runs: the machine's cores, at most 8 unless ZELK_JOBS says
# otherwise, so that a machine shared with others stays usable.
if [ -z "${ZELK_JOBS:-}" ]; then
  ZELK_JOBS=$(nproc)
  [ "$ZELK_JOBS" -le 8 ] || ZELK_JOBS=8
fi

quietly() {
  local log=$1 status=0
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 || status=$?
  if [ $status -ne 0 ]; then
    {
      echo "---- failed (exit $status): $*"
      echo "---- its output ($log):"
      cat "$log"
      echo "----"
    } >&2
  fi
  return $status
}

zelk_failed=0
# The counts belong to this stage: a program that it starts and that sources this file again
# (another stage's script, say) must not add to them.
export -n ZELK_COUNTS 2>/dev/null || true

record() {
  zelk_failed=$((zelk_failed + $2))
  if [ -n "${ZELK_COUNTS:-}" ]; then
    echo "$1 $2" >>"$ZELK_COUNTS"
  fi
}

passed() {
  echo "ok    $*"
  record 1 0
}

failed() {
  echo "FAIL  $*" >&2
  record 0 1
}

finish() {
  [ "$zelk_failed" -eq 0 ] && exit 0
  exit 1
}

# Runs ctest verbosely into DIR/ctest.log, then counts it (ctest_log_counts).
ctest_counted() {
  local dir=$1 label=$2
  shift 2
  local log="$dir/ctest.log" status=0
  ctest --test-dir "$dir" -V -j "$ZELK_JOBS" "$@" >"$log" 2>&1 || status=$?
  ctest_log_counts "$log" $status "$label"
}

# ctest_log_counts LOG STATUS LABEL: the GoogleTest cases of a verbose ctest log, where ctest puts
# "K: " before each line of test K: the "[  PASSED  ] N tests." and "[  FAILED  ] N tests, listed
# below:" lines of each test, whether a test is a whole executable or one discovered case. A test
# that failed without such a line (a crash, a timeout, an executable that would not start) counts as
# one failed case, a passing test without one (not a GoogleTest program) as one passed. No test at all
# counts as a failure. Prints one line of counts and the whole output of every failed test; returns
# non-zero when anything failed. STATUS is ctest's exit status.
ctest_log_counts() {
  local log=$1 status=$2 label=$3
  local re_pass='^([0-9]+): \[  PASSED  \] ([0-9]+) tests?\.'
  local re_fail='^([0-9]+): \[  FAILED  \] ([0-9]+) tests?, listed below'
  local re_result='^ *[0-9]+/[0-9]+ Test +#([0-9]+): ([^ ]+) .*(Passed|\*\*\*|Not Run)'
  local -A cases_passed=() cases_failed=() outcome=() name=()
  local line k
  while IFS= read -r line; do
    line=${line%$'\r'}  # the cross-built suite prints through Wine, with CR LF
    if [[ $line =~ $re_pass ]]; then
      k=${BASH_REMATCH[1]}
      cases_passed[$k]=$((${cases_passed[$k]:-0} + BASH_REMATCH[2]))
    elif [[ $line =~ $re_fail ]]; then
      k=${BASH_REMATCH[1]}
      cases_failed[$k]=$((${cases_failed[$k]:-0} + BASH_REMATCH[2]))
    elif [[ $line =~ $re_result ]]; then
      k=${BASH_REMATCH[1]}
      name[$k]=${BASH_REMATCH[2]}
      outcome[$k]=${BASH_REMATCH[3]}
    fi
  done <"$log"

  local pass=0 fail=0 bad=()
  for k in "${!outcome[@]}"; do
    pass=$((pass + ${cases_passed[$k]:-0}))
    fail=$((fail + ${cases_failed[$k]:-0}))
    if [ "${outcome[$k]}" = Passed ]; then
      [ -n "${cases_passed[$k]:-}" ] || pass=$((pass + 1))
    else
      [ -n "${cases_failed[$k]:-}" ] || fail=$((fail + 1))
      bad+=("$k")
    fi
  done
  if [ ${#outcome[@]} -eq 0 ]; then
    echo "$label: ctest ran no test (log: $log)" >&2
    fail=$((fail + 1))
  elif [ $status -ne 0 ] && [ $fail -eq 0 ]; then
    echo "$label: ctest ended with status $status although every test passed (log: $log)" >&2
    fail=1
  fi
  for k in "${bad[@]}"; do
    echo "---- ${name[$k]} failed; its output:" >&2
    sed -n "s/^$k: //p" "$log" | tr -d '\r' >&2
  done
  record $pass $fail
  echo "$label: $pass passed, $fail failed (${#outcome[@]} ctest tests)"
  [ $fail -eq 0 ]
}

# A JUnit report (pytest's --junitxml): passed = tests - failures - errors - skipped, failed =
# failures + errors, over all its test suites.
junit_counts() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
if not suites:
    sys.exit("no test suite in " + sys.argv[1])
total = {key: sum(int(s.get(key, 0)) for s in suites) for key in ("tests", "failures", "errors", "skipped")}
print(total["tests"] - total["failures"] - total["errors"] - total["skipped"], total["failures"] + total["errors"])
PY
}

# A TAP report of node's test runner: its closing "# pass N" and "# fail N" lines, and "# cancelled N"
# (tests stopped unfinished, counted as failed). Fails when the report has no such closing lines.
tap_counts() {
  local tap=$1 pass fail cancelled
  [ -f "$tap" ] || return 1
  # The last of each: a test's own output may print such a line before.
  pass=$(sed -n 's/^# pass \([0-9][0-9]*\)$/\1/p' "$tap" | tail -1)
  fail=$(sed -n 's/^# fail \([0-9][0-9]*\)$/\1/p' "$tap" | tail -1)
  cancelled=$(sed -n 's/^# cancelled \([0-9][0-9]*\)$/\1/p' "$tap" | tail -1)
  [ -n "$pass" ] && [ -n "$fail" ] || return 1
  echo "$pass $((fail + ${cancelled:-0}))"
}
