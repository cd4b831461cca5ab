#!/usr/bin/env bash
# Uploads the example program. With a port argument, to the board on that
# port; without one, to the emulated board, and shows what it received.
#   bash scripts/upload_example.sh               # emulated board
#   bash scripts/upload_example.sh /dev/ttyUSB0  # a real board
# It installs and builds only what the tool and the emulated board need, so
# the first upload comes quickly; scripts/run_tests.sh installs and builds the
# rest in the same folder later.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
echo "building stm8_corvex and the emulated board in $build_dir/ ..."
CORVEX_DEPS=tool BUILD_TARGETS="stm8_corvex stm8_target_emulator" bash scripts/build.sh
tool="$build_dir/stm8_corvex"
program=examples/blink/blink.ihx

if [ $# -ge 1 ]; then
    echo "\$ stm8_corvex $1 $program"
    exec "$tool" "$1" "$program"
fi

work="$(mktemp -d)"
trap 'kill "$board" 2>/dev/null || true; rm -rf "$work"' EXIT
# Answering as our bootloader does on a chip: a block written word by word in about 0.1 s.
"$build_dir/tools/stm8_target_emulator" --firmware-timing --flash "$work/flash.bin" >"$work/board.txt" &
board=$!
for _ in $(seq 100); do [ -s "$work/board.txt" ] && break; sleep 0.05; done
port="$(head -n 1 "$work/board.txt")"
echo
echo "emulated board on $port (a pseudo-terminal: it has no DTR/RTS lines, so the tool"
echo "cannot restart it and says so; the emulated board listens all the time)"
echo "\$ stm8_corvex $port $program"
status=0
"$tool" "$port" "$program" || status=$?
wait "$board" || true
tail -n +2 "$work/board.txt"
echo "first bytes of the board's flash from 0x8000:"
od -A x -t x1 -N 64 "$work/flash.bin" | sed 's/^/  /'
exit "$status"
