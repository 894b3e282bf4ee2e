#!/usr/bin/env bash
# The project's headless Wine: a 32-bit prefix under the build tree whose graphics driver is
# "null", so that no X server is needed and message boxes are still real (undrawn) windows.
#   source scripts/wine-env.sh        exports the environment and defines zelk_wine_prefix
#   bash scripts/wine-env.sh EXE ...  runs EXE under that Wine (the launcher of the cross-built tests)
# Without the null driver and without a display, MessageBoxA returns -1 at once and no hook sees
# a box, so the host's checks fail instead of hanging.
zelk_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${ZELK_WINEPREFIX:-$zelk_root/build-wine-prefix}"
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono and no Gecko: nothing here needs them, and their installers would only slow wineboot.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Creates the prefix once; the null driver must be in user.reg before the first wineboot. Tests
# started in parallel wait on a lock, so that only one of them makes the prefix.
zelk_wine_prefix() {
  if [ -f "$WINEPREFIX/system.reg" ] && grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    return 0
  fi
  (
    flock 9
    zelk_wine_make_prefix
  ) 9>"$WINEPREFIX.lock"
}

zelk_wine_make_prefix() {
  if [ -f "$WINEPREFIX/system.reg" ] && grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    return 0
  fi
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  cat >"$WINEPREFIX/user.reg" <<'REG'
WINE REGISTRY Version 2
;; All keys relative to \\User\\Current User

#arch=win32

[Software\\Wine\\Drivers]
"Graphics"="null"
REG
  wineboot -i >/dev/null 2>&1
  wineserver -w
  grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  zelk_wine_prefix
  exec wine "$@"
fi
