#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main road on loopback: a local
# Trojan gateway (our core with a test certificate), corvane-helper on the
# shipped proxy-mode template, and that gateway pushed and connected
# through the helper's control API; it prints the local proxy port and a
# curl line. `--helper-only` runs just the helper in the foreground instead.
# Work and pipe directories lie under ./run/ so nothing is installed;
# Ctrl+C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The product build, in a directory of its own so that it and the test
# suite's build (build/) never rebuild each other: the test-only CA hook
# stays off, and the page imports its display font.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRIK_TEST_CA_HOOK=OFF -DTAMRIK_WEB_FONT=ON
cmake --build build-run -j "${JOBS:-$(nproc)}"
if [ "${1:-}" != "--helper-only" ]; then
  # Debian's Python, which has the gRPC modules setup.sh installs.
  exec /usr/bin/python3 scripts/main_road.py --helper build-run/helper/corvane-helper --run-dir run
fi
shift
mkdir -p run/work run/pipe
export CORVANE_PIPE_DIR="$PWD/run/pipe"
# The state file's passwords are sealed with this key instead of the
# machine's own key under /etc.
export CORVANE_MACHINE_KEY_FILE="${CORVANE_MACHINE_KEY_FILE:-$PWD/run/machine.key}"
echo "control pipe \\\\.\\pipe\\corvane-helper at $CORVANE_PIPE_DIR/corvane-helper" >&2
exec build-run/helper/corvane-helper run -config templates/proxy.json -work-dir run/work "$@"
