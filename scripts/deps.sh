#!/usr/bin/env bash
# Installs the Debian packages of one or more groups, only those missing. Usage: deps.sh GROUP...
set -euo pipefail
declare -A groups=(
  [native]="cmake ninja-build g++ googletest"
  [python]="python3 python3-numpy python3-matplotlib python3-pytest"
  [wine]="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386"
  [fuzz]="clang libclang-rt-14-dev"
  [web]="emscripten wabt nodejs chromium"
  [dask]="python3-dask python3-distributed"
)
missing=()
need_i386=0
for group in "$@"; do
  for pkg in ${groups[$group]}; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$pkg")
      [[ $pkg == *:i386 ]] && need_i386=1
    fi
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
if [ $need_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  dpkg --add-architecture i386
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
