#!/usr/bin/env bash
# Builds every libFuzzer target with clang (build-fuzz/) and runs each for a
# short while on its seeds (tests/fuzz/corpus/<name without _fuzz>, read
# only; what a run finds goes to a scratch folder). Fails when a target does
# not build, or when a run ends on a crash, leak, ASan or UBSan report or a
# time-out; the report and the input are kept in build-fuzz/smoke/.
#   FUZZ_SECONDS  run time of each target (default 20)
#   FUZZ_PARALLEL targets run at once (default 2)
#   JOBS          build parallelism (default 2)
#   FUZZ_ONLY     names of the targets to run (default: all)
#   FUZZ_FLAGS    compile flags (default: -O0 -g1)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz
seconds=${FUZZ_SECONDS:-20}
parallel=${FUZZ_PARALLEL:-2}
jobs=${JOBS:-2}
# Unoptimised with line tables: reports name file and line, and the whole
# tree compiles in less than half the CPU of -O1 (the sanitizers'
# instrumentation is most of what the optimiser works on). Longer runs
# are worth -O1's faster executions: FUZZ_FLAGS="-O1 -g1".
flags=${FUZZ_FLAGS:-"-O0 -g1"}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DCORVANE_FUZZ=ON -DCORVANE_UNITY=ON -DCORVANE_PCH=ON -DCORVANE_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzz
read -r -a targets <<<"${FUZZ_ONLY:-$(tr '\n' ' ' <"$dir/tests/fuzz/targets.txt")}"

out=$dir/smoke
rm -rf "$out"
mkdir -p "$out"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Runs one target; prints "ok NAME" or "FAILED NAME" and its report.
run_one() {
  local name=$1 seeds=tests/fuzz/corpus/${1%_fuzz}
  local work=$out/$name
  mkdir -p "$work/found" "$work/artifacts"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$work/artifacts/" "$work/found")
  [[ -d $seeds ]] && args+=("$seeds")
  if "$dir/tests/fuzz/$name" "${args[@]}" >"$work/log" 2>&1; then
    echo "ok $name ($(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log") runs)"
  else
    echo "FAILED $name (report in $work/log)"
    grep -m1 -A12 -E '^==[0-9]+==|runtime error:|^SUMMARY' "$work/log" || tail -20 "$work/log"
    return 1
  fi
}
export -f run_one
export dir out seconds
if printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$1"' _ {}; then
  echo "fuzz_smoke: ${#targets[@]} targets ran ${seconds} s each without a finding"
else
  echo "fuzz_smoke: a target failed (see above)" >&2
  exit 1
fi
