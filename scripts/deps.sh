#!/usr/bin/env bash
# Installs the Debian packages of one or more groups, only those missing; prints nothing when none is.
#   bash scripts/deps.sh GROUP...      groups: native python dask wine fuzz web install package
# apt's output goes to build-logs/apt-update.log and build-logs/apt-install.log and is shown only
# when it fails. Another package manager holding the lock is waited for, up to ZELK_APT_WAIT seconds
# (default 600).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
declare -A groups=(
  [native]="cmake ninja-build g++ libgtest-dev"
  [python]="python3 python3-numpy python3-matplotlib python3-pytest python3-jsonschema python3-tqdm python3-tomlkit poppler-utils"
  [dask]="python3-dask python3-distributed python3-zarr"
  [wine]="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386"
  [fuzz]="clang libclang-rt-14-dev"
  [web]="emscripten wabt nodejs chromium"
  [install]="pkg-config python3-venv python3-setuptools python3-argcomplete groff-base man-db"
  [package]="dpkg-dev lintian"
)
wait_s=${ZELK_APT_WAIT:-600}

missing=()
need_i386=0
for group in "$@"; do
  if [ -z "${groups[$group]+set}" ]; then
    echo "deps.sh: no package group \"$group\" (groups: ${!groups[*]})" >&2
    exit 2
  fi
  for pkg in ${groups[$group]}; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$pkg")
      [[ $pkg == *:i386 ]] && need_i386=1
    fi
  done
  # Node from elsewhere may come without npm; the browser stage needs it for its node modules.
  if [ "$group" = web ] && ! command -v npm >/dev/null; then
    missing+=(npm)
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi

log="$zelk_logs/apt-update.log"
mkdir -p "$zelk_logs"
: >"$log"
if [ $need_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "deps.sh: adding the i386 architecture to dpkg (the 32-bit Wine that runs ZELK.dll's tests comes from it)"
  dpkg --add-architecture i386
fi

# apt-get update takes the package lists' lock, which DPkg::Lock::Timeout does not cover everywhere:
# while another package manager holds a lock, try again, for wait_s seconds in all.
deadline=$((SECONDS + wait_s))
until apt-get -o DPkg::Lock::Timeout="$wait_s" update >>"$log" 2>&1; do
  if ! tail -n 5 "$log" | grep -qiE 'could not get lock|unable to lock'; then
    echo "deps.sh: apt-get update failed; its output ($log):" >&2
    cat "$log" >&2
    exit 1
  fi
  if [ $SECONDS -ge $deadline ]; then
    echo "deps.sh: another package manager held the lock for more than $wait_s s ($log)" >&2
    exit 1
  fi
  sleep 5
done
echo "deps.sh: installing from Debian: ${missing[*]}"
quietly "$zelk_logs/apt-install.log" env DEBIAN_FRONTEND=noninteractive \
  apt-get -o DPkg::Lock::Timeout="$wait_s" install -y --no-install-recommends "${missing[@]}"
