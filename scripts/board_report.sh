#!/usr/bin/env bash
# A report on a board, to paste into an issue: the adapter and its driver,
# then the probe, two uploads of the example program (the first, then the
# same program again) and a verification, each step with its exit status, its
# time and the tool's own lines. It is how the figures only a real chip can
# give (its listening window, the speed of its flash and its CRC) reach the
# project.
#   bash scripts/board_report.sh [--reset=MODE] PORT
# The tool is $STM8_CORVEX when set, else build/stm8_corvex, built first if
# needed (as scripts/upload_example.sh does). Without a board, against the
# emulated one:
#   build/tools/stm8_target_emulator -- bash scripts/board_report.sh {}
# Exit status: 0 when every step succeeded, else 1 (the report is complete
# either way); 2 for a wrong command line.
set -uo pipefail
cd "$(dirname "$0")/.."
program=examples/blink/blink.ihx

options=()
while [ $# -gt 1 ]; do
    case "$1" in
        --reset=*) options+=("$1"); shift ;;
        *) break ;;
    esac
done
if [ $# -ne 1 ] || [ -z "$1" ] || [[ "$1" == -* ]]; then
    echo "usage: bash scripts/board_report.sh [--reset=MODE] PORT   (e.g. /dev/ttyUSB0)" >&2
    exit 2
fi
port="$1"

tool="${STM8_CORVEX:-}"
if [ -z "$tool" ]; then
    tool=build/stm8_corvex
    echo "building stm8_corvex in build/ ..." >&2
    build_log="$(CORVEX_DEPS=tool BUILD_TARGETS=stm8_corvex bash scripts/build.sh 2>&1)" \
        || { echo "$build_log" >&2; echo "board_report: building stm8_corvex failed" >&2; exit 1; }
fi

now_ns() { date +%s%N; }
seconds_since() { # start in ns -> seconds with two decimals
    local ms=$(( ($(now_ns) - $1) / 1000000 ))
    printf '%d.%02d' $((ms / 1000)) $((ms % 1000 / 10))
}

# What sysfs tells of the adapter behind the port.
device="$(readlink -f -- "$port" 2>/dev/null || echo "$port")"
name="$(basename -- "$device")"
sys="/sys/class/tty/$name/device"
adapter="none in sysfs (a pseudo-terminal, a bridge or no such port)"
driver="-"
latency="-"
if [ -e "$sys" ]; then
    driver="$(basename -- "$(readlink -f "$sys/driver")")"
    adapter="no USB device (a built-in serial port)"
    usb="$(readlink -f "$sys")"
    while [ "$usb" != / ] && [ ! -f "$usb/idVendor" ]; do usb="$(dirname -- "$usb")"; done
    if [ -f "$usb/idVendor" ]; then
        read_attr() { cat "$usb/$1" 2>/dev/null || echo "?"; }
        adapter="$(read_attr manufacturer) $(read_attr product) (USB $(read_attr idVendor):$(read_attr idProduct), $(read_attr speed) Mbit/s)"
    fi
    [ -f "$sys/latency_timer" ] && latency="$(cat "$sys/latency_timer") ms (the driver's latency timer, before the tool sets it)"
fi

# Each step: its title, its command, then its exit status, time and output.
titles=()
statuses=()
times=()
outputs=()
commands=()
step() {
    local title="$1"
    shift
    local start status=0 output
    start="$(now_ns)"
    output="$("$@" 2>&1)" || status=$?
    titles+=("$title")
    statuses+=("$status")
    times+=("$(seconds_since "$start")")
    outputs+=("$output")
    commands+=("stm8_corvex ${*:2}")
}

echo "probing, uploading $program twice and verifying it on $port ..." >&2
step "probe" "$tool" "${options[@]}" --probe "$port"
step "upload" "$tool" "${options[@]}" "$port" "$program" notxbar
step "upload again (same)" "$tool" "${options[@]}" "$port" "$program" notxbar
step "verify" "$tool" "${options[@]}" --verify "$port" "$program"

# The probe's finding on the bootloader, its first line and those under it.
bootloader="$(awk '/^ Bootloader:/ {on = 1; sub(/^ Bootloader: +/, ""); print; next}
                   on && /^                [^ ]/ {sub(/^ +/, ""); print; next} {on = 0}' <<<"${outputs[0]}" | paste -sd ' ')"

echo "stm8_corvex board report"
echo "  tool:        $("$tool" --version 2>&1 | head -n 1)"
echo "  system:      $(uname -srm)"
[ "$device" = "$port" ] && echo "  port:        $port" || echo "  port:        $port ($device)"
echo "  adapter:     $adapter"
echo "  driver:      $driver"
echo "  latency:     $latency"
echo "  reset:       ${options[*]:---reset=both (the default)}"
echo "  bootloader:  ${bootloader:-not identified (see the probe below)}"
echo "  program:     $program ($(wc -c <"$program") bytes of HEX text)"
echo
printf '  %-22s %6s %9s\n' "step" "status" "time"
failed=0
for i in "${!titles[@]}"; do
    printf '  %-22s %6s %8ss\n' "${titles[$i]}" "${statuses[$i]}" "${times[$i]}"
    [ "${statuses[$i]}" -eq 0 ] || failed=1
done
for i in "${!titles[@]}"; do
    echo
    echo "--- ${titles[$i]}: ${commands[$i]}  (exit ${statuses[$i]}, ${times[$i]} s)"
    printf '%s\n' "${outputs[$i]}"
done
exit "$failed"
