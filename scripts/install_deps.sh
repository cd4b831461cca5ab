#!/usr/bin/env bash
# Installs from Debian's packages whatever this machine lacks:
#   CORVEX_DEPS=tool     only what the tool and the emulated board need (a C++
#                        compiler, cmake and make): the first upload comes quickly
#   CORVEX_DEPS=package  that, dpkg-dev and file, for the Debian package (cpack
#                        finds the package's dependencies with them)
#   otherwise            also the tests (GoogleTest, tmux, clang's sanitizer
#                        runtime), the firmware (sdcc and its simulator), the
#                        packaging checks (lintian, man, dpkg-dev, file) and for
#                        the rfc2217:// tests ser2net and labgrid's library
# Safe to run again: it installs only what is missing. As root it runs
# apt-get itself, as a user through sudo; a user without sudo is told the
# command to give as root.
set -euo pipefail

needed=(cmake g++ make)
case "${CORVEX_DEPS:-all}" in
    tool) ;;
    package) needed+=(dpkg-dev file) ;;
    *) needed+=(libgtest-dev tmux python3 clang libclang-rt-dev man-db groff-base dpkg-dev file sdcc sdcc-ucsim socat lintian
                ser2net python3-labgrid) ;;
esac
missing=()
for package in "${needed[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root() {
    local command="apt-get update && apt-get install --no-install-recommends ${missing[*]}"
    cat >&2 <<TEXT
Installing ${missing[*]} needs root$1. As root, run
  $command
for instance with su, which asks for root's password:
  su -c '$command'
then run this command again.
TEXT
    exit 1
}
root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || as_root ", and this system has no sudo"
    root=(sudo)
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${root[@]}" apt-get update -qq || as_root ""
"${root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || as_root ""
