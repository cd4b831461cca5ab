#!/usr/bin/env bash
# Checks what a user installs: `cmake --install --strip` into a scratch
# prefix, the manual page rendering without warnings, the Debian package's
# contents, lintian (any error fails, warnings are shown), and, as root, the
# package installed, run and removed again.
#   bash scripts/check_package.sh
# The package is made as the README says, by scripts/package.sh, in its own
# folder (build-package/, or $PACKAGE_DIR) with the tool and its documents
# alone; the install is checked from the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${PACKAGE_DIR:-build-package}"
fail() { echo "check_package: $*" >&2; exit 1; }
# lintian, man and the rest of the checks' tools.
bash scripts/install_deps.sh

scratch="$(mktemp -d)"
installed_deb=""
cleanup() {
    if [ -n "$installed_deb" ]; then
        echo "-- removing the package"
        apt-get purge -y -qq stm8-corvex >/dev/null || dpkg --purge stm8-corvex >/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "-- bash scripts/package.sh (in $build_dir/)"
PACKAGE_DIR="$build_dir" bash scripts/package.sh >"$scratch/package.log" 2>&1 \
    || { cat "$scratch/package.log"; fail "scripts/package.sh failed"; }
grep -q "^\[100%\] Built target stm8_corvex\$" "$scratch/package.log" \
    || { cat "$scratch/package.log"; fail "scripts/package.sh did not show the build's progress"; }
built="$(grep -oE "Built target [A-Za-z0-9_]+" "$scratch/package.log" | sort -u | tr '\n' ' ')"
[ "$built" = "Built target corvex_core Built target stm8_corvex Built target stm8_corvex_docs " ] \
    || fail "the package's build made more than the tool and its documents: $built"
echo "   built the tool and its documents only"

# The tool without arguments prints its usage and exits with status 2.
check_usage() {
    local status=0 output
    output="$("$1" 2>&1)" || status=$?
    [ "$status" -eq 2 ] || fail "$1 without arguments exited with $status, not 2"
    grep -q "stm8_corvex port filename" <<<"$output" || fail "$1 without arguments printed no usage: $output"
}


echo "-- cmake --install --strip into a scratch prefix"
prefix="$scratch/prefix"
cmake --install "$build_dir" --prefix "$prefix" --strip >/dev/null
for file in bin/stm8_corvex share/man/man1/stm8_corvex.1.gz \
            share/doc/stm8-corvex/copyright share/doc/stm8-corvex/changelog.gz \
            share/stm8-corvex/bootloader.ihx share/stm8-corvex/README.md; do
    [ -f "$prefix/$file" ] || fail "$file was not installed"
done
sections="$(readelf -S "$prefix/bin/stm8_corvex")"
! grep -q "\.symtab" <<<"$sections" || fail "the installed executable is not stripped"
check_usage "$prefix/bin/stm8_corvex"

man_page="$prefix/share/man/man1/stm8_corvex.1.gz"
gzip -t "$man_page"
# Reproducible: no name or time in the header, and the same bytes as a
# maximal compression of the page's source.
cmp -s "$man_page" <(gzip -9n -c doc/stm8_corvex.1) || fail "the manual page is not gzip -9n of doc/stm8_corvex.1"
warnings="$(MANWIDTH=80 man --warnings -l "$man_page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "manual page warnings:"$'\n'"$warnings"

# The copyright file in Debian's machine-readable format, with the licence
# word for word as in LICENSE.
copyright="$prefix/share/doc/stm8-corvex/copyright"
head -n 1 "$copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    || fail "the copyright file is not in Debian's machine-readable format"
grep -qx "License: Expat" "$copyright" || fail "the copyright file names no licence"
licence_text() { sed -n '/^Permission is hereby granted/,$p'; }
cmp -s <(licence_text <LICENSE) <(sed -e 's/^ //' -e 's/^\.$//' "$copyright" | licence_text) \
    || fail "the licence in the copyright file differs from LICENSE"
cmp -s "$prefix/share/stm8-corvex/bootloader.ihx" firmware/bootloader/bootloader.ihx \
    || fail "the installed bootloader image is not firmware/bootloader/bootloader.ihx"
echo "   executable (stripped), manual page (renders cleanly), copyright, changelog and bootloader in place"

echo "-- Debian package"
debs=("$build_dir"/stm8-corvex_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in $build_dir, found: ${debs[*]}"
deb="$(realpath "${debs[0]}")"
contents="$(dpkg-deb -c "$deb")"
for entry in "-rwxr-xr-x root/root .* ./usr/bin/stm8_corvex" \
             "-rw-r--r-- root/root .* ./usr/share/man/man1/stm8_corvex.1.gz" \
             "-rw-r--r-- root/root .* ./usr/share/doc/stm8-corvex/copyright" \
             "-rw-r--r-- root/root .* ./usr/share/doc/stm8-corvex/changelog.gz" \
             "-rw-r--r-- root/root .* ./usr/share/stm8-corvex/bootloader.ihx" \
             "-rw-r--r-- root/root .* ./usr/share/stm8-corvex/README.md"; do
    grep -qE -- "^$entry\$" <<<"$contents" || fail "$deb lacks: $entry"$'\n'"$contents"
done
odd_dirs="$(grep -E "^d" <<<"$contents" | grep -vE "^drwxr-xr-x root/root" || true)"
[ -z "$odd_dirs" ] || fail "$deb has directories with other modes or owners:"$'\n'"$odd_dirs"
# The changelog's newest entry has to name the version being packaged.
version="$(dpkg-deb -f "$deb" Version)"
head -n 1 doc/debian/changelog | grep -qF "stm8-corvex ($version)" \
    || fail "doc/debian/changelog does not begin with version $version"
dpkg-deb -f "$deb" Package Version Section Priority Maintainer Depends | sed 's/^/   /'

echo "-- lintian"
status=0
lintian_output="$(lintian --fail-on error "$deb" 2>&1)" || status=$?
lintian_output="$(grep -v "running with root privileges" <<<"$lintian_output" || true)"
[ -z "$lintian_output" ] || sed 's/^/   /' <<<"$lintian_output"
[ "$status" -eq 0 ] || fail "lintian found errors in $deb"
echo "   no errors"

echo "-- installing the package"
if [ "$(id -u)" -ne 0 ]; then
    echo "   skipped: not root (installing needs root; CI runs as root)"
elif dpkg-query -W -f='${Status}' stm8-corvex 2>/dev/null | grep -q "install ok installed"; then
    echo "   skipped: stm8-corvex is already installed here and is left alone"
else
    installed_deb="$deb"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$scratch/apt.log" 2>&1 \
        || { cat "$scratch/apt.log"; fail "installing $deb failed"; }
    check_usage /usr/bin/stm8_corvex
    for file in /usr/share/man/man1/stm8_corvex.1.gz /usr/share/doc/stm8-corvex/copyright \
                /usr/share/stm8-corvex/bootloader.ihx; do
        [ -f "$file" ] || fail "the installed package lacks $file"
    done
    echo "   installed; stm8_corvex without arguments prints its usage and exits with 2"
    apt-get purge -y -qq stm8-corvex >"$scratch/apt.log" 2>&1 \
        || { cat "$scratch/apt.log"; fail "removing the package failed"; }
    installed_deb=""
    [ ! -e /usr/bin/stm8_corvex ] || fail "/usr/bin/stm8_corvex is still there after removing the package"
    echo "   removed again"
fi
echo "package $(basename "$deb"): checked"
