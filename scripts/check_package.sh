#!/usr/bin/env bash
# Installs into a scratch prefix, checks that the manual page renders without
# warnings, builds the Debian package and checks what it holds.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/stm8_corvex"
test -f "$prefix/share/man/man1/stm8_corvex.1"
warnings="$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/stm8_corvex.1" 2>&1 >/dev/null)"
if [ -n "$warnings" ]; then
    echo "manual page warnings:"; echo "$warnings"; exit 1
fi
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb="$(ls "$build_dir"/stm8-corvex_*_*.deb)"
contents="$(dpkg-deb -c "$deb")"
grep -q "./usr/bin/stm8_corvex$" <<<"$contents"
grep -q "./usr/share/man/man1/stm8_corvex.1" <<<"$contents"
echo "package $deb: executable and manual page in place; manual page renders cleanly"
