#!/bin/sh
# Compiler launcher that records what each compile step costs: appends
# "user-seconds system-seconds wall-seconds max-KiB object" to LOG, so a
# build's CPU can be summed per target and directory however loaded the
# machine is (scripts/compile_cpu_report.py). CMake puts it in front of the
# usual launcher when CORVANE_COMPILE_CPU_LOG names a log.
#   compile_cpu.sh LOG COMMAND...
log=$1
shift
object=
previous=
for arg in "$@"; do
  [ "$previous" = -o ] && object=$arg
  previous=$arg
done
exec /usr/bin/time -a -o "$log" -f "%U %S %e %M $object" "$@"
