#!/usr/bin/env bash
# Builds the Debian package of stm8_corvex:
#   bash scripts/package.sh
# in a build folder of its own (build-package/, or $PACKAGE_DIR) configured
# with the tool and its documents alone: no tests, no emulated board. It shows
# the build's progress, then runs cpack, and says where the package is.
set -euo pipefail
cd "$(dirname "$0")/.."
package_dir="${PACKAGE_DIR:-build-package}"
CORVEX_DEPS=package bash scripts/install_deps.sh
echo "-- configuring $package_dir/ (the tool and its documents only)"
cmake -S . -B "$package_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TOOL_ONLY=ON -DCORVEX_TESTS=OFF >/dev/null
echo "-- building"
cmake --build "$package_dir" -j "$(nproc)"
echo "-- packing"
rm -f "$package_dir"/stm8-corvex_*.deb
(cd "$package_dir" && cpack -G DEB 2>&1)
debs=("$package_dir"/stm8-corvex_*.deb)
[ -f "${debs[0]}" ] || { echo "package.sh: cpack made no package in $package_dir" >&2; exit 1; }
echo
echo "package: ${debs[0]}"
echo "install it as root:  apt install ./${debs[0]}"
echo "            or with: sudo apt install ./${debs[0]}"
