#!/usr/bin/env python3
"""Sums a compile CPU log (scripts/compile_cpu.sh) per target and per
source directory, and lists the slowest steps.

  compile_cpu_report.py LOG [SLOWEST]

A step compiled more than once counts with its last run."""
import collections
import re
import sys


def main():
    path = sys.argv[1]
    slowest = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    steps = {}
    with open(path) as log:
        for line in log:
            parts = line.split(maxsplit=4)
            if len(parts) < 5 or not re.fullmatch(r"[\d.]+", parts[0]):
                continue  # a failed compile's exit notice
            user, system, wall, rss, obj = parts
            steps[obj.strip()] = (float(user) + float(system), float(wall), int(rss))
    by_target = collections.Counter()
    by_dir = collections.Counter()
    for obj, (cpu, _, _) in steps.items():
        match = re.search(r"CMakeFiles/([^/]+)\.dir/(.*)", obj)
        target, rest = (match.group(1), match.group(2)) if match else ("?", obj)
        by_target[target] += cpu
        # A batch is named after its directory, slashes made underscores:
        # unity/<target>/<dir>_<n>.cc.o
        batch = re.fullmatch(r"unity/[^/]+/(.+)_\d+\.cc\.o", rest)
        directory = batch.group(1) if batch else rest.rsplit("/", 1)[0]
        by_dir[obj.split("/", 1)[0] + ": " + directory] += cpu
    total = sum(cpu for cpu, _, _ in steps.values())
    print(f"{len(steps)} steps, {total:.0f} CPU-s")
    for title, counter in (("per target", by_target), ("per directory", by_dir)):
        print(f"\n{title}:")
        for name, cpu in counter.most_common():
            print(f"  {cpu:8.0f}  {100 * cpu / total:5.1f} %  {name}")
    print(f"\nslowest {slowest} steps (CPU-s, wall-s, max MiB):")
    ranked = sorted(steps.items(), key=lambda item: -item[1][0])[:slowest]
    for obj, (cpu, wall, rss) in ranked:
        print(f"  {cpu:7.1f} {wall:7.1f} {rss // 1024:6d}  {obj}")


if __name__ == "__main__":
    main()
