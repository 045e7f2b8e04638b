#!/usr/bin/env bash
# Builds the Debian package from an already built tree and unpacks it, for
# the packaging tests:
#   make_test_package.sh BUILD_DIR OUT_DIR
# leaves OUT_DIR/velquor_<version>_<arch>.deb and OUT_DIR/root (dpkg -x).
#
# `make package` lets cpack install the project itself, which first brings
# the whole build up to date. Here only the installed files are staged
# (`cmake --install` into a DESTDIR, stripped as cpack strips) and cpack
# packs that staging tree with the project's own package settings, so the
# test builds nothing and touches nothing else in the build tree.
set -euo pipefail

build=$(realpath "$1")
out=$2

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")

DESTDIR="$out/stage" cmake --install "$build" --prefix /usr --strip >/dev/null
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS= \
  -D "CPACK_INSTALLED_DIRECTORIES=$out/stage;."
rm -rf "$out/stage" "$out/_CPack_Packages"

debs=("$out"/velquor_*.deb)
dpkg -x "${debs[0]}" "$out/root"
