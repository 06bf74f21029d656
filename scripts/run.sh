#!/usr/bin/env bash
# Sets up the machine, builds, and runs corvane-helper in the foreground on
# the shipped proxy-mode template. The work directory and the pipe directory
# lie under ./run/ so nothing is installed; Ctrl+C stops the helper.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "${JOBS:-$(nproc)}"
mkdir -p run/work run/pipe
export CORVANE_PIPE_DIR="$PWD/run/pipe"
# The state file's passwords are sealed with this key instead of the
# machine's own key under /etc.
export CORVANE_MACHINE_KEY_FILE="${CORVANE_MACHINE_KEY_FILE:-$PWD/run/machine.key}"
echo "control pipe \\\\.\\pipe\\corvane-helper at $CORVANE_PIPE_DIR/corvane-helper" >&2
exec build/helper/corvane-helper run -config templates/proxy.json -work-dir run/work "$@"
