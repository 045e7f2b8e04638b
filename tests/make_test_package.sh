#!/usr/bin/env bash
# Builds the Debian packages from an already built tree, as `make package`
# does, and unpacks them all into one scratch root, for the packaging tests:
#   make_test_package.sh BUILD_DIR OUT_DIR
# leaves OUT_DIR/velquor_<version>_<arch>.deb (and velquor-kde_..., where
# the KDE plugin is built) and OUT_DIR/root (dpkg -x of each).
#
# cpack installs each package's component itself, after running the
# build's preinstall target; `make test` has built everything by then, so
# that finds nothing to do and the packages hold what the other tests ran.
set -euo pipefail

build=$(realpath "$1")
out=$2

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"

for deb in "$out"/*.deb; do
  dpkg -x "$deb" "$out/root"
done
