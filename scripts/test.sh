#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
# The test CA hook lets the desktop tests run the subscription service on
# loopback; product builds leave it off. The Suite build type compiles at -O1
# without debug information, about half the CPU of the product build's
# RelWithDebInfo (which scripts/run.sh builds in build-run/).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Suite -DTAMRIK_TEST_CA_HOOK=ON
cmake --build build -j "$jobs"
# Many tests wait on peers, timers and processes rather than compute, so a
# machine of fewer than four cores runs three tests per core (on two cores
# the suite is then about 6 % faster than at two per core, and at four per
# core timing tests begin to fail). Larger machines run one per core.
test_jobs=${TEST_JOBS:-$((jobs < 4 ? jobs * 3 : jobs))}
# The display tests (label "display") depend on a virtual display and a
# session bus that a loaded machine can start late, and the page tests
# (label "page") on a headless browser that a loaded machine can starve: when
# they are all that failed, they run once more on their own. Any other
# failure fails the run.
if ! ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 600; then
  display=$(ctest --test-dir build -N -L 'display|page' | sed -n 's/^ *Test *#[0-9]*: //p')
  while IFS= read -r failed; do
    if ! grep -qxF "${failed#*:}" <<<"$display"; then
      echo "test.sh: ${failed#*:} failed" >&2
      exit 1
    fi
  done <build/Testing/Temporary/LastTestsFailed.log
  ctest --test-dir build --output-on-failure --rerun-failed --timeout 600
fi
