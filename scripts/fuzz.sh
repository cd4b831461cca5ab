#!/usr/bin/env bash
# Fuzzes the HEX loader with libFuzzer for the given number of seconds
# (default 60), starting from the seed corpus in fuzz/corpus. Fails on a
# crash, a sanitizer report or an input that takes over 5 s.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/install_deps.sh
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_FUZZ=ON -DCORVEX_TESTS=OFF >/dev/null
cmake --build build-fuzz --target hex_loader_fuzz -j "$(nproc)" >/dev/null
work="build-fuzz/corpus"
mkdir -p "$work"
# New inputs go to the work folder; the committed seeds stay as they are.
status=0
build-fuzz/hex_loader_fuzz -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 "$work" fuzz/corpus >build-fuzz/fuzz.log 2>&1 || status=$?
grep -E "INITED|DONE|number_of_executed_units|new_units_added|ERROR|SUMMARY|Test unit written" build-fuzz/fuzz.log || true
if [ "$status" -ne 0 ]; then
    tail -n 40 build-fuzz/fuzz.log
    echo "fuzzing failed with status $status"
fi
exit "$status"
