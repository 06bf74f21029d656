#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main road on loopback: a local
# Trojan gateway (our core with a test certificate), corvane-helper on the
# shipped proxy-mode template, and that gateway pushed and connected
# through the helper's control API; it prints the local proxy port and a
# curl line. Ctrl+C stops everything it started.
#
#   --helper-only     run just the helper in the foreground instead (further
#                     arguments go to `corvane-helper run`)
#   --check           fetch the curl line's page, stop, and exit 0 only when
#                     it came through the gateway
#   --build-dir DIR   run the programs of an existing build (the test
#                     command's build/, say) and skip the set-up and build
#
# Work and pipe directories lie under ./run/ so nothing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
helper_only= check= build_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --helper-only) helper_only=1 ;;
    --check) check=1 ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "run.sh: --build-dir needs a directory" >&2; exit 2; }
      build_dir=$2
      shift ;;
    *)
      [ -n "$helper_only" ] && break
      echo "run.sh: unknown argument $1" >&2
      exit 2 ;;
  esac
  shift
done
if [ -n "$helper_only" ] && [ -n "$check" ]; then
  echo "run.sh: --check runs the main road, not --helper-only" >&2
  exit 2
fi
if [ -z "$build_dir" ]; then
  bash scripts/setup.sh
  # The product build, in a directory of its own so that it and the test
  # suite's build (build/) never rebuild each other: the test-only CA hook
  # stays off, and the page imports its display font.
  build_dir=build-run
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRIK_TEST_CA_HOOK=OFF -DTAMRIK_WEB_FONT=ON
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
fi
# The helper enters its work directory, so every path it gets is absolute.
build_dir=$(realpath "$build_dir")
if [ -z "$helper_only" ]; then
  # Debian's Python, which has the gRPC modules setup.sh installs.
  exec /usr/bin/python3 scripts/main_road.py --build-dir "$build_dir" --run-dir run ${check:+--check}
fi
mkdir -p run/work run/pipe
export CORVANE_PIPE_DIR="$PWD/run/pipe"
# The state file's passwords are sealed with this key instead of the
# machine's own key under /etc.
export CORVANE_MACHINE_KEY_FILE="${CORVANE_MACHINE_KEY_FILE:-$PWD/run/machine.key}"
echo "control pipe \\\\.\\pipe\\corvane-helper at $CORVANE_PIPE_DIR/corvane-helper" >&2
exec "$build_dir/helper/corvane-helper" run -config "$PWD/templates/proxy.json" -work-dir "$PWD/run/work" \
  -geo-dir "$build_dir/geo" "$@"
