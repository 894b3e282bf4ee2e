#!/usr/bin/env bash
# The 32-bit Windows library under Wine: cross-builds ZELK.dll and the whole C++ suite for i686,
# checks the DLL's export and import tables, runs the suite under Wine, and runs the Win32 host
# program, which compares ZELK.dll with the Linux libzelk.so on the same scenario. Counted: the
# GoogleTest cases, the host's checks and the stage's own checks of the tables and the exit codes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib.sh
bash scripts/deps.sh native wine
win=build-win32
ref=build-wine-ref

# ---- build ---------------------------------------------------------------------------------
quietly "$win/configure.log" cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
  -DZELK_TEST_LAUNCHER="bash $root/scripts/wine-env.sh" -DZELK_BUILD_TESTS=ON
quietly "$win/build.log" cmake --build "$win" -j "$ZELK_JOBS"
dll="$win/ZELK.dll"

# ---- export and import tables --------------------------------------------------------------
objdump=i686-w64-mingw32-objdump
table=$($objdump -p "$dll")
if grep -q 'file format pei-i386' <<<"$table"; then
  passed "ZELK.dll is a PE32 (pei-i386) file"
else
  failed "ZELK.dll is not a PE32 (pei-i386) file"
fi
# Ordinal = base + the index objdump prints in the name pointer table.
base=$(awk '/^Ordinal Base/ {print $3}' <<<"$table")
exports=$(awk -v base="$base" '
  /\[Ordinal\/Name Pointer\] Table/ {inside = 1; next}
  inside && NF == 0 {inside = 0}
  inside {gsub(/[][]/, " "); print $1 + base, $2}' <<<"$table" | sort -n | tr '\n' ',' | sed 's/,$//')
expected_exports="1 X_STACKEQ,2 X_SPARRAY,3 X_SPARRAYINIT,4 X_CONTOUR_SPL,5 VBMSGBOX"
# The first "Export Address Table" line, under "Number in:", gives the count of functions (hex).
functions=$((16#$(awk '/Export Address Table[ \t]+[0-9a-f]+$/ {print $4; exit}' <<<"$table")))
if [ "$exports" = "$expected_exports" ] && [ "$functions" = 5 ]; then
  passed "ZELK.dll exports (ordinal name): $exports"
else
  failed "ZELK.dll exports (ordinal name): $exports ($functions functions); expected: $expected_exports (5 functions)"
fi
# Only Windows system DLLs: the compiler's runtime (libgcc, libstdc++, winpthread) is linked in.
imports=$(awk '/DLL Name:/ {print $3}' <<<"$table" | sort -f | tr '\n' ' ' | sed 's/ $//')
foreign=""
for name in $imports; do
  case "${name,,}" in
    kernel32.dll | user32.dll | msvcrt.dll) ;;
    *) foreign="$foreign $name" ;;
  esac
done
if [ -z "$foreign" ]; then
  passed "ZELK.dll imports only Windows system DLLs: $imports"
else
  failed "ZELK.dll imports$foreign, not Windows system DLLs (imports: $imports)"
fi
if grep -qi '^user32.dll$' <<<"$(tr ' ' '\n' <<<"$imports")" && grep -q 'MessageBoxA' <<<"$table"; then
  passed "ZELK.dll imports MessageBoxA from USER32"
else
  failed "ZELK.dll does not import MessageBoxA from USER32"
fi

# ---- the Linux reference values ------------------------------------------------------------
quietly "$ref/configure.log" cmake -S . -B "$ref" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF
quietly "$ref/build.log" cmake --build "$ref" -j "$ZELK_JOBS" --target zelk
quietly "$ref/reference-build.log" g++ -std=c++20 -O2 -Wall -Wextra -ffp-contract=off -I include -I tests/win32 \
  tests/win32/reference.cpp -o "$ref/zelk_reference" -L "$ref" -lzelk -Wl,-rpath,"$root/$ref"
quietly "$ref/reference.log" "$ref/zelk_reference" "$ref/reference.txt"

# ---- under Wine ----------------------------------------------------------------------------
source scripts/wine-env.sh
trap 'wineserver -k 2>/dev/null || true' EXIT
zelk_wine_prefix

ctest_counted "$win" "C++ suite as 32-bit Windows code under Wine" || true

# The host's closing line "host: N checks passed, M failed" gives its counts; a host without that
# line is counted by its "ok" and "FAIL" lines, and one that ended badly without a failing check
# counts one failed more. The host runs once: a box that stays open (its watchdog ends it with 3)
# is a failure, not a reason to run it again.
host_log="$win/host.log"
host=0
wine "$win/win32/zelk_host.exe" "$dll" "$win/win32/cdecl_probe.dll" "$ref/reference.txt" 2>&1 |
  tr -d '\r' >"$host_log" || host=$?
host_summary=$(grep -E '^host: [0-9]+ checks? passed, [0-9]+ failed' "$host_log" | tail -1 || true)
if [ -n "$host_summary" ]; then
  read -r host_passed host_failed < <(sed -E 's/^host: ([0-9]+) checks? passed, ([0-9]+) failed.*/\1 \2/' <<<"$host_summary")
else
  host_passed=$(grep -c '^ok ' "$host_log" || true)
  host_failed=$(grep -c '^FAIL ' "$host_log" || true)
fi
if [ $host -ne 0 ] && [ "$host_failed" -eq 0 ]; then
  host_failed=1
  echo "the Win32 host ended with status $host (log: $host_log):" >&2
  tail -n 20 "$host_log" >&2
fi
grep '^FAIL ' "$host_log" >&2 || true
record "$host_passed" "$host_failed"
echo "Win32 host against ZELK.dll: $host_passed passed, $host_failed failed (log: $host_log)"

# Two hosts at once under one wineserver, as runs that share a prefix are: the hook of one host's
# thread is also called for the other's boxes when it activates them (when one of its own closes),
# and each host must count and close only its own.
twin_pids=()
for twin in 1 2; do
  wine "$win/win32/zelk_host.exe" "$dll" "$win/win32/cdecl_probe.dll" "$ref/reference.txt" >"$win/host.twin$twin.log" 2>&1 &
  twin_pids+=($!)
done
twin_status=()
for pid in "${twin_pids[@]}"; do
  status=0
  wait "$pid" || status=$?
  twin_status+=($status)
done
if [ "${twin_status[*]}" = "0 0" ]; then
  passed "two hosts at once under one wineserver: each passed with only its own boxes"
else
  failed "two hosts at once under one wineserver ended with ${twin_status[*]} (logs: $win/host.twin1.log, $win/host.twin2.log): $(cat "$win/host.twin1.log" "$win/host.twin2.log" | tr -d '\r' | grep -m 1 '^FAIL' || true)"
fi

# The watchdog must end the host when a box is left open (exit code 3), or the host's box checks
# could hang instead of failing; and not before its two seconds, or it would end hosts whose boxes
# are closing.
set +e
started=$(date +%s%N)
wine "$win/win32/zelk_host.exe" "$dll" --leave-boxes-open >"$win/watchdog.log"
watchdog=$?
waited_ms=$((($(date +%s%N) - started) / 1000000))
set -e
if [ $watchdog -eq 3 ] && [ $waited_ms -ge 2000 ]; then
  passed "the watchdog ends the host when a message box stays open (after $waited_ms ms, 2000 at least)"
else
  failed "the host left with $watchdog after $waited_ms ms when a message box stayed open; expected 3 after 2000 ms at least ($(tr -d '\r' <"$win/watchdog.log" | tail -n 1))"
fi

# The fatal report: the reason on the error output and in a box, then the process ends with 3.
set +e
fatal_out=$(wine "$win/win32/zelk_fatal.exe" 2>"$win/fatal.err" | tr -d "\r")
fatal=$?
set -e
if [ $fatal -eq 3 ] && [ "$fatal_out" = "box: ZELK fatal error | the scratch buffer is gone" ] &&
  grep -q '^ZELK fatal error: the scratch buffer is gone' "$win/fatal.err"; then
  passed "the fatal report shows its box, writes the error output and ends the process with 3"
else
  failed "fatal report: exit $fatal, box \"$fatal_out\", error output \"$(cat "$win/fatal.err")\""
fi
finish
