#!/usr/bin/env bash
# The 32-bit Windows library under Wine: cross-builds ZELK.dll and the whole C++ suite for i686,
# checks the DLL's export and import tables, runs the suite under Wine, and runs the Win32 host
# program, which compares ZELK.dll with the Linux libzelk.so on the same scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh native wine
jobs=6
win=build-win32
ref=build-wine-ref

# ---- build ---------------------------------------------------------------------------------
cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
  -DZELK_TEST_LAUNCHER="bash $root/scripts/wine-env.sh" >/dev/null
cmake --build "$win" -j "$jobs"
dll="$win/ZELK.dll"

# ---- export and import tables --------------------------------------------------------------
objdump=i686-w64-mingw32-objdump
table=$($objdump -p "$dll")
fail=0
if ! grep -q 'file format pei-i386' <<<"$table"; then
  echo "ZELK.dll is not a PE32 (pei-i386) file" >&2
  fail=1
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
if [ "$exports" != "$expected_exports" ] || [ "$functions" != 5 ]; then
  echo "ZELK.dll exports (ordinal name): $exports ($functions functions)" >&2
  echo "expected:                        $expected_exports (5 functions)" >&2
  fail=1
fi
echo "ZELK.dll exports (ordinal name): $exports"
# Only Windows system DLLs: the compiler's runtime (libgcc, libstdc++, winpthread) is linked in.
imports=$(awk '/DLL Name:/ {print $3}' <<<"$table" | sort -f | tr '\n' ' ' | sed 's/ $//')
for name in $imports; do
  case "${name,,}" in
    kernel32.dll | user32.dll | msvcrt.dll) ;;
    *)
      echo "ZELK.dll imports $name, which is not a Windows system DLL" >&2
      fail=1
      ;;
  esac
done
if ! grep -qi '^user32.dll$' <<<"$(tr ' ' '\n' <<<"$imports")" || ! grep -q 'MessageBoxA' <<<"$table"; then
  echo "ZELK.dll does not import MessageBoxA from USER32" >&2
  fail=1
fi
echo "ZELK.dll imports: $imports"
[ $fail -eq 0 ] || exit 1

# ---- the Linux reference values ------------------------------------------------------------
cmake -S . -B "$ref" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF >/dev/null
cmake --build "$ref" -j "$jobs" --target zelk
g++ -std=c++20 -O2 -Wall -Wextra -ffp-contract=off -I include -I tests/win32 tests/win32/reference.cpp \
  -o "$ref/zelk_reference" -L "$ref" -lzelk -Wl,-rpath,"$root/$ref"
"$ref/zelk_reference" "$ref/reference.txt"

# ---- under Wine ----------------------------------------------------------------------------
source scripts/wine-env.sh
trap 'wineserver -k 2>/dev/null || true' EXIT
zelk_wine_prefix

status=0
ctest --test-dir "$win" --output-on-failure -j "$jobs" || status=1

echo "==> Win32 host program against ZELK.dll"
wine "$win/win32/zelk_host.exe" "$dll" "$win/win32/cdecl_probe.dll" "$ref/reference.txt" || status=1

# The watchdog must end the host when a box is left open (exit code 3), or the host's box checks
# could hang instead of failing.
set +e
wine "$win/win32/zelk_host.exe" "$dll" --leave-boxes-open >/dev/null
watchdog=$?
set -e
if [ $watchdog -eq 3 ]; then
  echo "ok    the watchdog ends the host when a message box stays open"
else
  echo "FAIL  the host left with $watchdog, not 3, when a message box stayed open" >&2
  status=1
fi

# The fatal report: the reason on the error output and in a box, then the process ends with 3.
set +e
fatal_out=$(wine "$win/win32/zelk_fatal.exe" 2>"$win/fatal.err" | tr -d "\r")
fatal=$?
set -e
if [ $fatal -eq 3 ] && [ "$fatal_out" = "box: ZELK fatal error | the scratch buffer is gone" ] &&
  grep -q '^ZELK fatal error: the scratch buffer is gone' "$win/fatal.err"; then
  echo "ok    the fatal report shows its box, writes the error output and ends the process with 3"
else
  echo "FAIL  fatal report: exit $fatal, box \"$fatal_out\", error output \"$(cat "$win/fatal.err")\"" >&2
  status=1
fi
exit $status
