#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $BUILD_DIR).
# Arguments are passed to cmake's configure step. $BUILD_TARGETS, when set,
# names the targets to build (separated by spaces) instead of all of them.
# Every caller configures with the same options, so building only a few
# targets first and everything later reuses the same build folder without
# a reconfiguration in between.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
read -r -a targets <<<"${BUILD_TARGETS:-}"
target_args=()
if [ ${#targets[@]} -gt 0 ]; then
    target_args=(--target "${targets[@]}")
fi
bash scripts/install_deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "${target_args[@]}"
