#!/usr/bin/env bash
# Installs from Debian's packages whatever this machine lacks:
#   CORVEX_DEPS=tool  only what the tool and the emulated board need (a C++
#                     compiler, cmake and make): the first upload comes quickly
#   otherwise         also the tests (GoogleTest, tmux, clang's sanitizer
#                     runtime), the firmware (sdcc and its simulator) and the
#                     packaging checks (lintian, man, dpkg-dev), and for the
#                     rfc2217:// tests ser2net and labgrid's library
# Safe to run again: it installs only what is missing.
set -euo pipefail

needed=(cmake g++ make)
if [ "${CORVEX_DEPS:-all}" != tool ]; then
    needed+=(libgtest-dev tmux python3 clang libclang-rt-dev man-db groff-base dpkg-dev sdcc sdcc-ucsim socat lintian ser2net python3-labgrid)
fi
missing=()
for package in "${needed[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
