#!/usr/bin/env bash
# Runs the Win32 host N times under the project's Wine, PARALLEL runs at once (they share one
# wineserver and one desktop), and counts how the runs ended: a host that ends now and then
# without a failing check (a box that stays open: exit 3) shows here, where a single run of the
# wine stage would pass. Needs what scripts/test-wine.sh built (build-win32, build-wine-ref).
#   bash tests/win32/repeat-host.sh [N [PARALLEL]]     default 40 runs, 1 at a time
# Each run's log is kept in build-win32/repeat/runK.log; the exit status is 0 when every run passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-40}
parallel=${2:-1}
case "$runs$parallel" in
  *[!0-9]*) echo "repeat-host.sh: N and PARALLEL must be whole numbers, not \"$runs\" and \"$parallel\"" >&2; exit 2 ;;
esac
win=build-win32
ref=build-wine-ref
for file in "$win/win32/zelk_host.exe" "$win/ZELK.dll" "$win/win32/cdecl_probe.dll" "$ref/reference.txt"; do
  if [ ! -f "$file" ]; then
    echo "repeat-host.sh: $file is missing; run bash scripts/test-wine.sh first" >&2
    exit 2
  fi
done
source scripts/wine-env.sh
zelk_wine_prefix
out="$win/repeat"
rm -rf "$out"
mkdir -p "$out"

# One run: "K STATUS MILLISECONDS" into the status file.
run_one() {
  local k=$1 status=0 started
  started=$(date +%s%N)
  # Into the file, not through a pipe: a wineserver that this run started keeps the output it was
  # given open, and a pipe would make the run last until that server ends.
  wine "$win/win32/zelk_host.exe" "$win/ZELK.dll" "$win/win32/cdecl_probe.dll" "$ref/reference.txt" \
    >"$out/run$k.log" 2>&1 || status=$?
  echo "$k $status $(( ($(date +%s%N) - started) / 1000000 ))" >>"$out/status"
}
export -f run_one
export win ref out
seq 1 "$runs" | xargs -P "$parallel" -I{} bash -c 'run_one {}'
wineserver -w

sort -n -o "$out/status" "$out/status"
sed -i 's/\r$//' "$out"/run*.log
awk -v runs="$runs" -v parallel="$parallel" '
  {n[$2]++; if ($3 > longest) longest = $3}
  END {
    printf "%d runs of the Win32 host, %d at a time: %d passed, %d ended by the watchdog (box left open), %d failed otherwise; longest run %d ms\n",
           runs, parallel, n[0], n[3], runs - n[0] - n[3], longest
  }' "$out/status"
grep -h '^FAIL' "$out"/run*.log | sort | uniq -c | sort -rn || true
awk '$2 != 0 {bad = 1} END {exit bad}' "$out/status"
