#!/usr/bin/env bash
# ZELK as its users install it, away from the source tree: `cmake --install` into a temporary
# prefix; a C++ host built against it with find_package(zelk CONFIG) and another with pkg-config;
# the Python package pip-installed into a virtual environment on Debian's packages, its `zelk`
# command's lookup of the library, --version, help, manual page and bash completion; and `zelk map`,
# `zelk optimise` and `zelk eq` of the installed command on copies of the examples in a folder
# outside the tree, file for file and byte for byte against the source tree's ./zelk on the same designs.
# Then the Debian package as ./run package builds and checks it (lintian, a run from the unpacked
# package), its checks counted here. Build directory: build-install/ (tests and benchmarks off,
# as for an install), and build-package/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
build=build-install
bash scripts/deps.sh native python install

quietly "$build/configure.log" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
quietly "$build/build.log" cmake --build "$build" -j "$ZELK_JOBS"

work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
logs="$build/install-logs"
rm -rf "$logs"
mkdir -p "$logs"

# ---- cmake --install -------------------------------------------------------------------------
if quietly "$logs/install.log" cmake --install "$build" --prefix "$prefix"; then
  passed "cmake --install into a temporary prefix"
else
  failed "cmake --install into a temporary prefix"
fi
libdir="$prefix/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
soname=$(readelf -d "$libdir/libzelk.so.$version" 2>/dev/null | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
if [ "$soname" = "libzelk.so.${version%%.*}" ] && [ "$(readlink "$libdir/libzelk.so.${version%%.*}")" = "libzelk.so.$version" ] &&
  [ "$(readlink "$libdir/libzelk.so")" = "libzelk.so.${version%%.*}" ]; then
  passed "libzelk.so.$version has the soname $soname, with its links"
else
  failed "libzelk.so.$version: soname \"$soname\" and links $(ls -l "$libdir"/libzelk.so* 2>&1 | tr '\n' ' ')"
fi
missing=()
for file in include/zelk/exports.h include/zelk/version.h "${libdir#"$prefix/"}/cmake/zelk/zelkConfig.cmake" \
  "${libdir#"$prefix/"}/cmake/zelk/zelkConfigVersion.cmake" "${libdir#"$prefix/"}/pkgconfig/zelk.pc" \
  share/zelk/design.schema.json share/zelk/outputs.json share/doc/zelk/examples/demo.cpp share/doc/zelk/examples/main_hang_metres.toml; do
  [ -f "$prefix/$file" ] || missing+=("$file")
done
if [ ${#missing[@]} -eq 0 ]; then
  passed "the prefix holds the headers, the CMake package, zelk.pc, the schema and the examples"
else
  failed "the prefix lacks: ${missing[*]}"
fi
if grep -rq -- "$root" "$prefix"; then
  failed "installed files name the source tree: $(grep -rl -- "$root" "$prefix" | tr '\n' ' ')"
else
  passed "no installed file names the source tree"
fi

# ---- C++ hosts outside the tree: the installed demo.cpp, built both ways -----------------------
"$build/zelk_demo" >"$logs/demo-tree.txt"
host="$work/host-cmake"
mkdir -p "$host"
cp "$prefix/share/doc/zelk/examples/demo.cpp" "$host/"
cat >"$host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(zelk_host LANGUAGES CXX)
find_package(zelk $version CONFIG REQUIRED)
add_executable(demo demo.cpp)
target_link_libraries(demo PRIVATE zelk::zelk)
EOF
if quietly "$logs/host-cmake.log" cmake -S "$host" -B "$host/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
  quietly "$logs/host-cmake-build.log" cmake --build "$host/build" &&
  "$host/build/demo" >"$logs/demo-cmake.txt" && cmp -s "$logs/demo-tree.txt" "$logs/demo-cmake.txt"; then
  passed "a host built with find_package(zelk CONFIG) and zelk::zelk prints the in-tree demo's levels"
else
  failed "a host built with find_package(zelk CONFIG) (logs in $logs)"
fi
host="$work/host-pkg-config"
mkdir -p "$host"
cp "$prefix/share/doc/zelk/examples/demo.cpp" "$host/"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046 # pkg-config's flags are words
if quietly "$logs/host-pkg-config.log" g++ -std=c++17 -Wall -Wextra -Werror "$host/demo.cpp" -o "$host/demo" \
  $(pkg-config --cflags --libs zelk) -Wl,-rpath,"$(pkg-config --variable=libdir zelk)" &&
  "$host/demo" >"$logs/demo-pkg-config.txt" && cmp -s "$logs/demo-tree.txt" "$logs/demo-pkg-config.txt"; then
  passed "a host built with pkg-config's zelk flags prints the in-tree demo's levels"
else
  failed "a host built with pkg-config's zelk flags (logs in $logs)"
fi
# The header is C too: a C host asks the library its version and compares it with the header's.
cat >"$host/version.c" <<'EOF'
#include <stdio.h>
#include "zelk/exports.h"
int main(void) {
  int32_t major, minor, patch;
  unsigned char record[ZELK_BOX_RECORD_SIZE] = {0};
  ZELK_VERSION(&major, &minor, &patch);
  record[ZELK_BOX_ACTIVE] = 1;
  printf("%d.%d.%d %d\n", (int)major, (int)minor, (int)patch,
         major == ZELK_VERSION_MAJOR && minor == ZELK_VERSION_MINOR && patch == ZELK_VERSION_PATCH);
  return record[ZELK_BOX_ACTIVE] == 1 ? 0 : 1;
}
EOF
# shellcheck disable=SC2046
if quietly "$logs/host-c.log" gcc -std=c99 -Wall -Wextra -pedantic -Werror "$host/version.c" -o "$host/version" \
  $(pkg-config --cflags --libs zelk) -Wl,-rpath,"$(pkg-config --variable=libdir zelk)" &&
  [ "$("$host/version")" = "$version 1" ]; then
  passed "a C99 host compiles against the header and the library reports the header's version"
else
  failed "a C99 host against the installed header (logs in $logs)"
fi
# A host that needs another major version is refused by the package's version file.
host="$work/host-major"
mkdir -p "$host"
cat >"$host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(zelk_host LANGUAGES CXX)
find_package(zelk $((${version%%.*} + 1)) CONFIG REQUIRED)
EOF
if ! cmake -S "$host" -B "$host/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$logs/host-major.log" 2>&1 &&
  grep -q "version: $version" "$logs/host-major.log"; then
  passed "find_package(zelk $((${version%%.*} + 1))) refuses the installed $version"
else
  failed "find_package(zelk $((${version%%.*} + 1))) with $version installed ($logs/host-major.log)"
fi
if [ "$(pkg-config --modversion zelk)" = "$version" ]; then
  passed "pkg-config --modversion zelk: $version"
else
  failed "pkg-config --modversion zelk: $(pkg-config --modversion zelk 2>&1), expected $version"
fi

# ---- the Python package in a virtual environment ---------------------------------------------
venv="$work/venv"
rm -rf python/build  # setuptools' build folder keeps files of earlier builds: this one starts clean
if quietly "$logs/venv.log" /usr/bin/python3 -m venv --system-site-packages "$venv" &&
  quietly "$logs/pip.log" "$venv/bin/pip" install --no-build-isolation --no-index "$root/python"; then
  passed "pip installs the package and its zelk command into a virtual environment"
else
  failed "pip install ./python into a virtual environment"
fi
installed="$venv/bin/zelk"
# The installed command, away from the source tree: no PYTHONPATH, no ZELK_LIBRARY.
run_installed() { (cd "$1" && shift && env -u PYTHONPATH -u ZELK_LIBRARY "$installed" "$@"); }
mkdir -p "$work/elsewhere"

# How it finds the library: each way, and --version says which in one line.
real_lib=$(readlink -f "$libdir/libzelk.so.$version")
check_version() {
  local how=$1 line
  shift
  line=$(cd "$work/elsewhere" && env -u PYTHONPATH -u ZELK_LIBRARY -u PKG_CONFIG_PATH "$@" "$installed" --version 2>&1) || true
  if [[ $line =~ ^zelk\ .*\;\ library\ $version,\ .*\(found\ by\ $how\)\;\ kernel\ [a-z0-9_]+$ ]] && [[ $line == *"$libdir/"* ]] &&
    [ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ]; then
    passed "zelk --version, library by $how: $line"
  else
    failed "zelk --version, library by $how: \"$line\""
  fi
}
check_version "pkg-config's zelk.pc" PKG_CONFIG_PATH="$libdir/pkgconfig"
check_version "its soname" LD_LIBRARY_PATH="$libdir"
check_version "ZELK_LIBRARY" ZELK_LIBRARY="$real_lib"
line=$(cd "$work/elsewhere" && env -u PYTHONPATH -u ZELK_LIBRARY -u PKG_CONFIG_PATH -u LD_LIBRARY_PATH "$installed" --version 2>&1) &&
  status=0 || status=$?
if [ $status -eq 1 ] && [[ $line == *"libzelk.so not found; looked at "*"pkg-config (no zelk.pc)"* ]]; then
  passed "zelk --version without a library: status 1 and where it looked"
else
  failed "zelk --version without a library: status $status, \"$line\""
fi

if help=$(run_installed "$work/elsewhere" help map) && [[ $help == "usage: zelk map "* ]] &&
  [[ $help == *"--isobars"* ]]; then
  passed "zelk help map prints the map command's options"
else
  failed "zelk help map: \"${help:0:200}\""
fi
page="$venv/share/man/man1/zelk.1"
if [ -f "$page" ] && warnings=$(groff -man -ww -z "$page" 2>&1) && [ -z "$warnings" ] &&
  MANWIDTH=100 man -l "$page" 2>/dev/null | grep -q -- "--max-evaluations N"; then
  passed "the manual page zelk(1) is installed and renders without a warning"
else
  failed "the manual page $page: ${warnings:-missing or incomplete}"
fi
completion="$venv/share/bash-completion/completions/zelk"
words=$(PATH="$venv/bin:$PATH" bash -c '
  source "$1"
  complete_words() { COMP_LINE=$1; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<"$1"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=(); _python_argcomplete zelk; printf "%s|" "${COMPREPLY[@]}"; echo; }
  complete_words "zelk op"; complete_words "zelk map --per"' _ "$completion" 2>&1) || true
if [ "$words" = $'optimise |\n--per-band-scale |' ]; then
  passed "bash completion of zelk: commands and flags"
else
  failed "bash completion of zelk: \"$words\""
fi

# ---- the installed command against the source tree's, byte for byte ---------------------------
export PKG_CONFIG_PATH="$libdir/pkgconfig"
compare_runs() {
  local what=$1 design=$2
  shift 2
  local mine="$work/runs/installed-$what" theirs="$work/runs/tree-$what"
  mkdir -p "$mine" "$theirs"
  cp "examples/$design" "$mine/design.toml"
  cp "examples/$design" "$theirs/design.toml"
  if ! quietly "$logs/installed-$what.log" run_installed "$mine" "$@" design.toml -o out -q; then
    failed "the installed zelk $what on a copy of examples/$design"
    return
  fi
  if ! (cd "$theirs" && quietly "$root/$logs/tree-$what.log" env ZELK_LIBRARY="$root/$build/libzelk.so" \
    "$root/zelk" "$@" design.toml -o out -q); then
    failed "the source tree's ./zelk $what on a copy of examples/$design"
    return
  fi
  local files differ=()
  files=$(cd "$theirs/out" && find . -type f | sort)
  if [ "$files" != "$(cd "$mine/out" && find . -type f | sort)" ]; then
    failed "zelk $what: the installed command wrote other files than the source tree's"
    return
  fi
  while IFS= read -r file; do
    if [ "${file#./}" = optimise.json ]; then
      # The same but for the search's own time (its "seconds" line).
      cmp -s <(grep -v '^  "seconds": ' "$mine/out/$file") <(grep -v '^  "seconds": ' "$theirs/out/$file") ||
        differ+=("${file#./}")
      continue
    fi
    cmp -s "$mine/out/$file" "$theirs/out/$file" || differ+=("${file#./}")
  done <<<"$files"
  if [ ${#differ[@]} -eq 0 ]; then
    passed "zelk $what: the installed command's $(wc -l <<<"$files") files are the source tree's, byte for byte"
  else
    failed "zelk $what: the installed command's files differ from the source tree's: ${differ[*]}"
  fi
}
compare_runs map main_hang_metres.toml map --isobars 3
compare_runs optimise optimise_16_boxes.toml optimise --evaluations 300
compare_runs eq delay_arc_feet.toml eq

# ---- the Debian package: scripts/package.sh's own checks count in this stage -------------------
unset PKG_CONFIG_PATH
before=$(cat "${ZELK_COUNTS:-/dev/null}" 2>/dev/null | wc -l)
status=0
ZELK_COUNTS=${ZELK_COUNTS:-} bash scripts/package.sh || status=$?
if [ $status -ne 0 ]; then
  if [ "$(cat "${ZELK_COUNTS:-/dev/null}" 2>/dev/null | wc -l)" -eq "$before" ] || [ -z "${ZELK_COUNTS:-}" ]; then
    failed "scripts/package.sh ended with status $status"
  else
    zelk_failed=1  # counted by package.sh itself
  fi
fi
finish
