#!/usr/bin/env bash
# ./run package: the Debian package zelk_VERSION_ARCH.deb in build-package/, checked.
#   the library (libzelk.so.X.Y.Z, stripped, built with Debian's hardening flags), its headers,
#   CMake package and zelk.pc for /usr; the Python package in /usr/lib/python3/dist-packages, the
#   zelk command, its manual page and bash completion; the schema, the notes and the examples.
# VERSION is the tool's (python/zelk/version.py), the library keeps its own (include/zelk/version.h)
# in its file name and soname. Then lintian (no error allowed; its warnings are printed), and the
# package unpacked into a temporary root: its zelk must find its own library and write, for an
# example, the files of the source tree's ./zelk byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
build=build-package
bash scripts/deps.sh native python install package

version=$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' python/zelk/version.py)
arch=$(dpkg --print-architecture)
deb="$build/zelk_${version}_${arch}.deb"
stage="$build/stage"
logs="$build/logs"
rm -rf "$stage" "$logs" "$deb"
mkdir -p "$stage/DEBIAN" "$logs"

# ---- the library, as Debian builds its own: hardening flags, installed for /usr ----------------
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
quietly "$logs/configure.log" cmake -S . -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
quietly "$logs/build.log" cmake --build "$build/cmake" -j "$ZELK_JOBS"
DESTDIR="$PWD/$stage" quietly "$logs/install.log" cmake --install "$build/cmake"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/cmake/CMakeCache.txt")
library=$(cd "$stage/usr/$libdir" && ls libzelk.so.*.*.*)
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/$libdir/$library"

# ---- the Python package and the command ------------------------------------------------------
py="$build/python"
rm -rf "$py" python/build
quietly "$logs/pip.log" /usr/bin/python3 -m pip install --no-deps --no-build-isolation --no-index --no-compile \
  --root-user-action=ignore --target "$py" ./python
dist="$stage/usr/lib/python3/dist-packages"
mkdir -p "$dist" "$stage/usr/bin" "$stage/usr/share/man/man1" "$stage/usr/share/bash-completion/completions"
cp -r "$py/zelk" "$py/zelk-$version.dist-info" "$dist/"
# dpkg owns these files: pip's record of an install it made (with paths of the build) has no place.
rm -f "$dist/zelk-$version.dist-info/"{RECORD,INSTALLER,REQUESTED,direct_url.json}
install -m 755 "$py/bin/zelk" "$stage/usr/bin/zelk"
gzip -9n <"$py/share/man/man1/zelk.1" >"$stage/usr/share/man/man1/zelk.1.gz"
install -m 644 "$py/share/bash-completion/completions/zelk" "$stage/usr/share/bash-completion/completions/zelk"

# ---- Debian's files: copyright, changelog, control, shlibs, the loader's trigger ----------------
doc="$stage/usr/share/doc/zelk"
cat >"$doc/copyright" <<'EOF'
ZELK: sound field of loudspeaker line arrays (the library libzelk.so, its headers, the Python
package and the zelk command).

Copyright (C) 2026-2027 the ZELK developers. No licence for redistribution has been stated yet.
EOF
date=$(date -R -u -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")
{
  echo "zelk ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the source tree at $(git rev-parse --short HEAD 2>/dev/null || echo 'an unknown commit')."
  echo
  echo " -- ZELK developers <zelk@example.org>  $date"
} | gzip -9n >"$doc/changelog.gz"
find "$stage/usr" -type d -exec chmod 755 {} +
find "$stage/usr" -type f ! -path "*/bin/*" -exec chmod 644 {} +

soname=$(readelf -d "$stage/usr/$libdir/$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
echo "${soname%%.so.*} ${soname##*.so.} zelk (>= $version)" >"$stage/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$stage/DEBIAN/triggers"
# The Python modules are compiled on the machine they are installed on, by its python3, and the
# compiled files removed before the modules are (as Debian's own Python packages do).
cat >"$stage/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
	py3compile -p zelk
fi
EOF
cat >"$stage/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
	py3clean -p zelk
else
	find /usr/lib/python3/dist-packages/zelk -type d -name __pycache__ -exec rm -rf {} +
fi
EOF
chmod 755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm"
# The C and C++ runtimes the library links, as dpkg-shlibdeps finds them (it reads debian/control).
mkdir -p "$build/shlibdeps/debian"
printf 'Source: zelk\n\nPackage: zelk\nArchitecture: any\n' >"$build/shlibdeps/debian/control"
shlibs=$(cd "$build/shlibdeps" && dpkg-shlibdeps -O "$root/$stage/usr/$libdir/$library" 2>"$root/$logs/shlibdeps.log" |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no dependency ($logs/shlibdeps.log)" >&2; exit 1; }
cat >"$stage/DEBIAN/control" <<EOF
Package: zelk
Version: $version
Architecture: $arch
Maintainer: ZELK developers <zelk@example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $shlibs, python3, python3-numpy, python3-matplotlib, python3-jsonschema, python3-tomlkit, python3-tqdm
Recommends: python3-argcomplete, bash-completion
Suggests: python3-distributed, pkg-config, cmake
Section: science
Priority: optional
Description: sound field of loudspeaker line arrays
 ZELK predicts the sound field of loudspeaker line arrays: the SPL map of up
 to four arrays of boxes over a vertical section of a venue, in frequency
 bands, the levels along the audience lines, the stack EQ curve at a
 listening position, and the splays and tilt that cover the audience evenly.
 .
 This package holds the command-line tool zelk with its manual page and bash
 completion, the Python package zelk, and the engine libzelk.so with its C
 header, CMake package (find_package(zelk)) and pkg-config file.
EOF
quietly "$logs/dpkg-deb.log" dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb"
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"

# ---- lintian: no errors ------------------------------------------------------------------------
status=0
lintian --fail-on error --no-tag-display-limit "$deb" >"$logs/lintian.log" 2>&1 || status=$?
errors=$(grep -c '^E: ' "$logs/lintian.log" || true)
warnings=$(grep -c '^W: ' "$logs/lintian.log" || true)
if [ $status -eq 0 ] && [ "$errors" -eq 0 ]; then
  passed "lintian: no errors, $warnings warnings"
else
  failed "lintian: status $status, $errors errors"
fi
grep -E '^[EW]: ' "$logs/lintian.log" | sed 's/^/        /' || true

# ---- unpacked into a temporary root, run from there --------------------------------------------
unpacked=$(mktemp -d "${TMPDIR:-/tmp}/zelk-deb.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked/root"
run_unpacked() {
  env -u ZELK_LIBRARY -u PKG_CONFIG_PATH LD_LIBRARY_PATH="$unpacked/root/usr/$libdir" \
    PYTHONPATH="$unpacked/root/usr/lib/python3/dist-packages" "$unpacked/root/usr/bin/zelk" "$@"
}
line=$(cd "$unpacked" && run_unpacked --version 2>&1) || true
if [[ $line == "zelk $version; library "*", $unpacked/root/usr/$libdir/$library (found by its soname)"* ]]; then
  passed "the unpacked zelk uses the unpacked library: $line"
else
  failed "the unpacked zelk --version: \"$line\""
fi
# The source tree's run uses the library as ./run main builds it, without the package's flags.
quietly "$logs/reference-configure.log" cmake -S . -B "$build/reference" -G Ninja -DCMAKE_BUILD_TYPE=Release
quietly "$logs/reference-build.log" cmake --build "$build/reference" -j "$ZELK_JOBS" --target zelk
mkdir -p "$unpacked/deb" "$unpacked/tree"
cp examples/main_hang_metres.toml "$unpacked/deb/design.toml"
cp examples/main_hang_metres.toml "$unpacked/tree/design.toml"
if (cd "$unpacked/deb" && quietly "$root/$logs/map-unpacked.log" run_unpacked map design.toml -o out -q) &&
  (cd "$unpacked/tree" && quietly "$root/$logs/map-tree.log" env ZELK_LIBRARY="$root/$build/reference/libzelk.so" \
    "$root/zelk" map design.toml -o out -q) && diff -r -q "$unpacked/deb/out" "$unpacked/tree/out" >"$logs/map-diff.log"; then
  passed "the unpacked zelk map writes the source tree's $(find "$unpacked/tree/out" -type f | wc -l) files byte for byte"
else
  failed "the unpacked zelk map against the source tree's ($logs/)"
fi
finish
