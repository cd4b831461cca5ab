#!/usr/bin/env bash
# Fuzzes with libFuzzer, each target for the given number of seconds
# (default 60), starting from its seed corpus in fuzz/corpus/<target>:
#   hex_loader      any bytes as a HEX file
#   rfc2217_reader  any bytes as what an RFC 2217 server sends
#   conversation    the tool's uploads to each kind of bootloader (the emulated
#                   board on a virtual line), the bytes choosing the line's faults
# Fails on a crash, a sanitizer report or an input that takes over 5 s.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
targets=(hex_loader rfc2217_reader conversation)
bash scripts/install_deps.sh
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_FUZZ=ON -DCORVEX_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]/%/_fuzz}" -j "$(nproc)" >/dev/null
status=0
for target in "${targets[@]}"; do
    work="build-fuzz/corpus/$target"
    log="build-fuzz/$target.log"
    mkdir -p "$work"
    echo "== $target for ${seconds}s"
    # New inputs go to the work folder; the committed seeds stay as they are.
    target_status=0
    "build-fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
        -print_final_stats=1 "$work" "fuzz/corpus/$target" >"$log" 2>&1 || target_status=$?
    grep -E "INITED|DONE|number_of_executed_units|new_units_added|ERROR|SUMMARY|Test unit written" "$log" || true
    if [ "$target_status" -ne 0 ]; then
        tail -n 40 "$log"
        echo "fuzzing $target failed with status $target_status"
        status=$target_status
    fi
done
exit "$status"
