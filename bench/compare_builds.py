#!/usr/bin/env python3
"""Races two builds of the project (an earlier commit's and this one's) on
the connection path in one run, and prints each figure's median for both,
the after/before ratio and the machine's load.

  compare_builds.py BEFORE_BUILD AFTER_BUILD [--rounds N] [--seconds S]
                    [--only relay,conn,trojan]

Each BUILD is a build directory with bench/core_benches, bench/conn_bench
and helper/corvane-helper (a RelWithDebInfo build, for figures that mean
anything). Three races:

  relay   relay_bench of each build, one round at a time, the two builds
          taking turns: one bulk stream through the connection manager's
          three copiers, beside direct (every run's own ratio to direct is
          kept, which a change of load moves less than the rate).
  conn    the after build's conn_bench with the before build's helper as
          its baseline: new connections per second (HTTP with
          Connection: close through the port forward, SOCKS5) of both
          helpers and the floor relay, the proxies taking turns each round.
  trojan  the after build's trojan_bench with the before build's helper as
          its baseline: new Trojan+TLS connections from 1 and from 50
          clients, with CPU per connection, beside Debian trojan and v2ray.

Benchmarks only: nothing here is timed as a test.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def median(values):
    values = [v for v in values if v is not None and v >= 0]
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def run(args, env=None, timeout=1800):
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run(args, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        raise SystemExit(f"{' '.join(args)} exited with {done.returncode}")
    return done.stdout


# relay_bench prints "  NAME   GBITS  RATIO  [RUNS]" for each configuration.
RELAY_LINE = re.compile(r"^  (\S.*?)\s{2,}(-?[\d.]+)\s+(-?[\d.]+)\s+\[")
# and then "  NAME   CPU s/GB  [RUNS]": the relaying process's CPU per GB.
RELAY_CPU_LINE = re.compile(r"^  (\S.*?)\s{2,}(-?[\d.]+) s/GB")
RELAY_ROWS = ["direct", "connection manager (2 threads)", "connection manager (splice)",
              "connection manager (buffers)", "v2ray"]


def relay_race(builds, rounds, seconds):
    figures = {name: {row: [] for row in RELAY_ROWS} for name in builds}
    to_direct = {name: {row: [] for row in RELAY_ROWS} for name in builds}
    cpu = {name: {row: [] for row in RELAY_ROWS} for name in builds}
    before_load = load()
    for _ in range(rounds):
        for name, build in builds.items():
            out = run([os.path.join(build, "bench", "relay_bench"), str(seconds), "0", "1"])
            for line in out.splitlines():
                c = RELAY_CPU_LINE.match(line)
                if c and c.group(1) in RELAY_ROWS:
                    cpu[name][c.group(1)].append(float(c.group(2)))
                    continue
                m = RELAY_LINE.match(line)
                if m and m.group(1) in RELAY_ROWS:
                    figures[name][m.group(1)].append(float(m.group(2)))
                    to_direct[name][m.group(1)].append(float(m.group(3)))
    print(f"relay throughput, one bulk stream (Gbit/s, median of {rounds} runs of {seconds} s per build, the builds "
          f"taking turns; load average before {before_load}, after {load()})")
    print(f"  {'':34} {'before':>8} {'after':>8} {'after/before':>13} {'before/direct':>14} {'after/direct':>13}")
    for row in RELAY_ROWS:
        b, a = median(figures["before"][row]), median(figures["after"][row])
        bd, ad = median(to_direct["before"][row]), median(to_direct["after"][row])
        print(f"  {row:34} {fmt(b):>8} {fmt(a):>8} {fmt(ratio(a, b)):>13} {fmt(bd):>14} {fmt(ad):>13}")
    if any(cpu["before"][row] for row in RELAY_ROWS):
        print(f"  CPU of the relaying process per GB (s/GB, median)")
        print(f"  {'':34} {'before':>8} {'after':>8} {'after/before':>13}")
        for row in RELAY_ROWS:
            b, a = median(cpu["before"][row]), median(cpu["after"][row])
            if b is not None or a is not None:
                print(f"  {row:34} {fmt(b, 3):>8} {fmt(a, 3):>8} {fmt(ratio(a, b)):>13}")


# conn_bench prints "  NAME   RATE  RATIO x  CPU us (user U us)  [RUNS]".
CONN_LINE = re.compile(r"^  (\S.*?)\s{2,}(\d+)\s+([\d.]+) x\s+(?:(\d+) us)?")


def conn_race(builds, rounds, seconds):
    before_helper = os.path.join(builds["before"], "helper", "corvane-helper")
    out = run([os.path.join(builds["after"], "bench", "conn_bench"), str(seconds), str(rounds), "0"],
              env={"CONN_BENCH_BASELINE": before_helper})
    tables, current = {}, None
    for line in out.splitlines():
        if line.startswith(" HTTP"):
            current = tables.setdefault("HTTP, Connection: close, port forward", {})
        elif line.startswith(" SOCKS5"):
            current = tables.setdefault("SOCKS5 connect, GET 1 KiB, close", {})
        elif line.startswith(" start-up"):
            current = None
        elif current is not None:
            m = CONN_LINE.match(line)
            if m:
                current[m.group(1)] = (float(m.group(2)), float(m.group(4)) if m.group(4) else None)
    header = next((l for l in out.splitlines() if l.startswith("new connections")), "")
    print(f"new connections per second (conn_bench {seconds} s per run, {rounds} rounds, the proxies taking turns)")
    print(f"  {header}")
    print(f"  {'':40} {'before':>8} {'after':>8} {'after/before':>13} {'before/floor':>13} {'after/floor':>12}"
          f" {'CPU us before':>14} {'after':>6}")
    for title, rows in tables.items():
        b, a, floor = rows.get("baseline"), rows.get("core"), rows.get("floor")
        if not (b and a):
            print(f"  {title}: missing figures")
            continue
        fl = floor[0] if floor else None
        print(f"  {title:40} {b[0]:8.0f} {a[0]:8.0f} {fmt(ratio(a[0], b[0])):>13} {fmt(ratio(b[0], fl)):>13} "
              f"{fmt(ratio(a[0], fl)):>12} {fmt(b[1], 0):>14} {fmt(a[1], 0):>6}")
        others = ", ".join(f"{k} {v[0]:.0f}" + (f" at {v[1]:.0f} us" if v[1] else "")
                           for k, v in rows.items() if k not in ("baseline", "core"))
        print(f"  {'':40} ({others})")


# trojan_bench prints "  NAME   RATE /s   CPU per connection: client C us, server S us, both B us   [RUNS]".
TROJAN_LINE = re.compile(r"^  (\S.*?)\s{2,}(\d+) /s\s+CPU per connection: client\s+(-?\d+) us, server\s+(-?\d+) us,"
                         r" both\s+(-?\d+) us")


def trojan_race(builds, rounds, seconds):
    before_helper = os.path.join(builds["before"], "helper", "corvane-helper")
    out = run([os.path.join(builds["after"], "bench", "trojan_bench"), str(seconds), "50", "0", str(rounds)],
              env={"TROJAN_BENCH_BASELINE": before_helper})
    loads = [l for l in out.splitlines() if l.startswith("load average")]
    print(f"new Trojan+TLS connections (trojan_bench {seconds} s per run, {rounds} rounds; {'; '.join(loads)})")
    level = None
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^ (\d+) clients?:", line)
        if m:
            level = m.group(1)
            rows[level] = {}
            continue
        m = TROJAN_LINE.match(line)
        if m and level:
            rows[level][m.group(1)] = [float(m.group(i)) for i in range(2, 6)]
    for level, table in rows.items():
        b, a = table.get("baseline"), table.get("ours")
        print(f"  {level} client{'s' if level != '1' else ''}: (rate /s; CPU us per connection, client + server)")
        if b and a:
            print(f"    before {b[0]:6.0f} /s, {b[3]:5.0f} us   after {a[0]:6.0f} /s, {a[3]:5.0f} us   after/before: "
                  f"rate {fmt(ratio(a[0], b[0]))} x, CPU {fmt(ratio(a[3], b[3]))} x")
        for name, f in table.items():
            if name not in ("baseline", "ours"):
                print(f"    {name:26} {f[0]:6.0f} /s, {f[3]:5.0f} us   after / it: rate {fmt(ratio(a[0], f[0]) if a else None)}"
                      f" x, CPU {fmt(ratio(a[3], f[3]) if a else None)} x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--only", default="relay,conn,trojan")
    args = parser.parse_args()
    builds = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    for build in builds.values():
        for path in ("bench/core_benches", "bench/conn_bench", "helper/corvane-helper"):
            if not os.access(os.path.join(build, path), os.X_OK):
                raise SystemExit(f"{build}: no {path}")
    print(f"before: {builds['before']}\nafter:  {builds['after']}\n{os.cpu_count()} cores, load average {load()}")
    races = {"relay": relay_race, "conn": conn_race, "trojan": trojan_race}
    for name in args.only.split(","):
        races[name](builds, args.rounds, args.seconds)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
