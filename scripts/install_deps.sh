#!/usr/bin/env bash
# Installs from Debian's packages whatever the build, the tests, the firmware
# (sdcc and its simulator) and the packaging checks need and
# this machine lacks. Safe to run again: it installs only what is missing.
set -euo pipefail

needed=(cmake g++ make libgtest-dev tmux python3 clang libclang-rt-dev man-db groff-base dpkg-dev sdcc sdcc-ucsim socat lintian)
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
