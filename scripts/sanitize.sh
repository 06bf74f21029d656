#!/usr/bin/env bash
# Builds the whole tree with a sanitizer and runs the whole suite under it:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                 leak detection on (build-asan/)
#   scripts/sanitize.sh thread    ThreadSanitizer (build-tsan/)
# JOBS sets the parallelism (default 2); DESKTOP=OFF leaves the desktop out.
# Any report fails the test that produced it. Only reports from libraries
# that are not ours are suppressed: leaks of Debian's fontconfig,
# JavaScriptCore and libdbus (tests/lsan.supp), one libstdc++ type check that
# RTTI-less JavaScriptCore reaches (tests/ubsan.supp), and under
# ThreadSanitizer Debian's gRPC, abseil and protobuf, which are not built
# for it (tests/tsan.supp); nothing of ours is.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
jobs=${JOBS:-2}
case "$kind" in
  address)
    dir=build-asan
    option=-DCORVANE_SANITIZE=ON
    export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/ubsan.supp"
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
    ;;
  thread)
    dir=build-tsan
    option=-DCORVANE_TSAN=ON
    # ignore_noninstrumented_modules: the allocator and memory calls that
    # GLib, GTK and WebKit make hand memory between their threads under
    # locks of their own, which the sanitizer cannot see; only calls from
    # code built with it are checked.
    export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
# The test CA hook, as scripts/test.sh sets it, so the whole suite runs.
# -O1 with line tables only (-g1): reports still name file and line, and a
# unit compiles in well under half the time -O2 -g takes.
flags="-O1 -g1 -DNDEBUG"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" -DTAMRIK_TEST_CA_HOOK=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DCORVANE_DESKTOP="${DESKTOP:-ON}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
