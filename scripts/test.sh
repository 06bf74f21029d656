#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
# The test CA hook lets the desktop tests run the subscription service on
# loopback; product builds leave it off.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMRIK_TEST_CA_HOOK=ON
cmake --build build -j "$jobs"
# A test that fails is run once more on its own before the run counts as
# failed: the window tests depend on a virtual display and session bus that
# a loaded machine can start late.
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 ||
  ctest --test-dir build --output-on-failure --rerun-failed --timeout 600
