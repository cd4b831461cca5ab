#!/usr/bin/env bash
# scripts/board_report.sh against the emulated board, run as the README
# says (the board runs the report with the device in place of {}): a board
# that answers, whose report has every step with status 0, the bootloader
# named and the tool's lines; a board that never answers, whose report is
# complete all the same, with each step's failure; and a wrong command line.
#   board_report_test.sh <source dir> <stm8_corvex> <stm8_target_emulator>
set -euo pipefail
source_dir="$(cd "$1" && pwd -P)"
tool="$(cd "$(dirname "$2")" && pwd -P)/$(basename "$2")"
emulator="$(cd "$(dirname "$3")" && pwd -P)/$(basename "$3")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# has FILE TEXT: the report holds the line TEXT (a regular expression).
has() { grep -qE -- "$2" "$1" || fail "$(basename "$1") lacks: $2"; }

report() { # name, board options..., then -- and the report's arguments
    local name="$1" status=0
    shift
    STM8_CORVEX="$tool" "$emulator" "$@" >"$work/$name" 2>"$work/$name.err" || status=$?
    echo "$status"
}

# A board wired on DTR whose bootloader starts a program 1 s after a restart.
status="$(report good --listen-window-ms 1000 --reset-line dtr -- bash "$source_dir/scripts/board_report.sh" --reset=dtr {})"
[ "$status" -eq 0 ] || fail "the report on a board that answers ended with $status"
good="$work/good"
has "$good" "^stm8_corvex board report$"
has "$good" "^  tool:        corvex_stm8 v0\.1 \(stm8_corvex [0-9.]+\)$"
has "$good" "^  port:        /dev/pts/[0-9]+$"
has "$good" "^  adapter:     none in sysfs"
has "$good" "^  reset:       --reset=dtr$"
has "$good" "^  bootloader:  stm8_corvex's own, version 2; it holds no program$"
for step in "probe" "upload" "upload again \(same\)" "verify"; do
    has "$good" "^  $step +0 +[0-9]+\.[0-9]{2}s$"
done
has "$good" "^--- probe: stm8_corvex --reset=dtr --probe /dev/pts/[0-9]+  \(exit 0, [0-9]+\.[0-9]{2} s\)$"
has "$good" "^ Result:        a bootloader answers"
has "$good" "^--- upload again \(same\): stm8_corvex --reset=dtr /dev/pts/[0-9]+ examples/blink/blink\.ihx notxbar  \(exit 0, "
[ "$(grep -c "^ stm8_corvex done, thank you$" "$good")" -eq 2 ] || fail "the report does not show two finished uploads"
has "$good" "^ Verified: 69 bytes read back from the flash match examples/blink/blink\.ihx$"
# The board's own lines: both uploads arrived.
[ "$(grep -c "^emulated board: received 2 blocks" "$good")" -eq 2 ] || fail "the board did not receive two uploads"
# Every line fits an 80-column terminal, but the step's command lines that
# name the device.
long="$(grep -vE "^--- " "$good" | awk 'length > 80' || true)"
[ -z "$long" ] || fail "lines over 80 columns:"$'\n'"$long"

# A board with no bootloader: every step fails, and the report says so.
status="$(report silent --no-answer -- bash "$source_dir/scripts/board_report.sh" --reset=dtr {})"
[ "$status" -eq 1 ] || fail "the report on a silent board ended with $status, not 1"
silent="$work/silent"
has "$silent" "^  bootloader:  not identified \(see the probe below\)$"
for step in "probe" "upload" "upload again \(same\)" "verify"; do
    has "$silent" "^  $step +1 +[0-9]+\.[0-9]{2}s$"
done
has "$silent" "^ Result:        nothing answered\.$"
[ "$(grep -c "^Error: no answer from the bootloader on /dev/pts/[0-9]*$" "$silent")" -eq 2 ] \
    || fail "the failed uploads do not show the tool's error"
has "$silent" "^Error: no bootloader of stm8_corvex \(version 2 on\) on /dev/pts/[0-9]+ said what it holds"

# A wrong command line: the usage, status 2.
status=0
bash "$source_dir/scripts/board_report.sh" >"$work/usage" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "without a port the report ended with $status, not 2"
has "$work/usage" "^usage: bash scripts/board_report.sh \[--reset=MODE\] PORT"

if [ "$failures" -ne 0 ]; then
    for name in good silent; do echo "==== $name"; cat "$work/$name" "$work/$name.err"; done
    exit 1
fi
echo "board_report.sh: a board that answers, a silent board, a wrong command line: all as expected"
