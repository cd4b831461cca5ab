#!/usr/bin/env bash
# What a person sees: the tool runs in a real terminal (tmux, 100 columns)
# against the emulated board, and the finished bar line on the screen must be
# the label, 50 filled cells, a space in column 61, 100 % and the figure.
#   screen_test.sh <stm8_corvex> <stm8_target_emulator>
set -euo pipefail
tool="$1"
emulator="$2"
command -v tmux >/dev/null || { echo "tmux is missing"; exit 1; }
work="$(mktemp -d)"
session="corvex-screen-$$"
cleanup() {
    tmux kill-session -t "$session" 2>/dev/null || true
    kill "$board" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# 4095 bytes of program from 0x8000: the bar's own sample run.
python3 - "$work/app.ihx" <<'PY'
import sys
lines = []
for a in range(0x8000, 0x8000 + 4095, 16):
    data = [(b * 7 + 3) & 0xFF for b in range(a, min(a + 16, 0x8000 + 4095))]
    rec = [len(data), a >> 8, a & 0xFF, 0] + data
    lines.append(":" + "".join("%02X" % x for x in rec + [(-sum(rec)) & 0xFF]))
open(sys.argv[1], "w").write("\n".join(lines + [":00000001FF"]) + "\n")
PY

"$emulator" >"$work/board.txt" &
board=$!
for _ in $(seq 100); do [ -s "$work/board.txt" ] && break; sleep 0.05; done
port="$(head -n 1 "$work/board.txt")"

tmux -f /dev/null new-session -d -s "$session" -x 100 -y 30 \
    "'$tool' '$port' '$work/app.ihx'; echo \"exit=\$?\"; sleep 30"
for _ in $(seq 200); do
    tmux capture-pane -p -t "$session" >"$work/screen.txt"
    grep -q "^exit=" "$work/screen.txt" && break
    sleep 0.05
done
cat "$work/screen.txt"
grep -q "^exit=0$" "$work/screen.txt" || { echo "FAIL: the upload did not succeed"; exit 1; }
bar="$(grep "^ Writing |" "$work/screen.txt")"
expected=" Writing |$(printf '#%.0s' $(seq 50)) 100% [0-9]+\.[0-9]{2}s$"
# tmux drops trailing blanks from captured lines.
if [[ "$bar" =~ $expected ]] && [ "${bar:60:1}" = " " ]; then
    echo "PASS: the finished bar line is what the person sees"
else
    echo "FAIL: bar line is '$bar'"
    exit 1
fi
