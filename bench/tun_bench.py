#!/usr/bin/env python3
"""The TUN inbound's throughput against its peers, in one run inside
network namespaces: iperf3 over the bare veth, through our system stack
(kernel TCP turned around to the core, relayed out of the veth), through
our user-space stack (TCP ends in lwIP inside the core), and through
slirp4netns as the reference user-space stack; then packets per second of
small UDP datagrams and new TCP connections per second through the TUN.
Four streams run two ways: one iperf3 with -P 4, whose single thread
(iperf3 3.12) carries all four, and four iperf3 clients at once, each to a
server of its own, which is how several applications load the TUN.

Usage: tun_bench.py [seconds per run] [rounds]   (needs root, iperf3, slirp4netns)"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tun_netns import FAR, TUN, Core, FarSide, Namespace, reexec_in_own_netns, run  # noqa: E402

HELPER = os.environ.get("CORVANE_HELPER_BIN", "corvane-helper")
IPERF_PORT, TCP_PORT = 5201, 9001
# The concurrent clients, each with a server on IPERF_PORT + i.
CLIENTS = 4
TUN_MTU = 9000
# What "mtu" 0 gives.
DEFAULT_MTU = 65535

# In the far namespace: a TCP server that closes each connection at once.
ACCEPTOR = r"""
import socket, sys
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((sys.argv[1], int(sys.argv[2])))
t.listen(4096)
print("ready", flush=True)
while True:
    c, _ = t.accept()
    c.close()
"""


# iperf3 answers a client that comes while it still ends the last test
# "the server is busy running a test" (and exits 0): such a client asks
# again a moment later.
BUSY = "the server is busy"


def iperf_reports(commands, seconds):
    """The JSON reports of iperf3 clients run at once, all run again while
    any of their servers is still busy."""
    for _ in range(100):
        procs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for c in commands]
        reports = []
        try:
            outputs = [p.communicate(timeout=seconds + 30) for p in procs]
        finally:
            # A client that hangs must not outlive the run, spinning on
            # the cores of the next one.
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        for p, (out, err) in zip(procs, outputs):
            report = json.loads(out) if out.strip() else {}
            if p.returncode != 0 or ("error" in report and BUSY not in report["error"]):
                raise RuntimeError("iperf3 failed: " + out[-500:] + err[-500:])
            reports.append(report)
        if not any("error" in r for r in reports):
            return reports
        time.sleep(0.05)
    raise RuntimeError("iperf3: the server stayed busy")


def iperf(prefix, streams, seconds):
    """Gbit/s received; `streams` "R" is one stream the far side sends."""
    count = ["-R"] if streams == "R" else ["-P", str(streams)]
    command = [*prefix, "iperf3", "-J", "-c", FAR, "-p", str(IPERF_PORT), "-t", str(seconds), *count]
    report, = iperf_reports([command], seconds)
    return report["end"]["sum_received"]["bits_per_second"] / 1e9


def iperf_clients(prefix, seconds):
    """Gbit/s received by CLIENTS iperf3 clients of one stream each, run at
    once against servers of their own."""
    commands = [[*prefix, "iperf3", "-J", "-c", FAR, "-p", str(IPERF_PORT + i), "-t", str(seconds)]
                for i in range(CLIENTS)]
    return sum(r["end"]["sum_received"]["bits_per_second"] / 1e9 for r in iperf_reports(commands, seconds))


def measure(prefix, streams, seconds):
    """Gbit/s of one column: 1, 4 (-P 4), "C" (concurrent clients) or "R"."""
    return iperf_clients(prefix, seconds) if streams == "C" else iperf(prefix, streams, seconds)


def sampled(pid, seconds, run_it):
    """Runs `run_it` while the threads of `pid` are sampled over its middle
    half; its result and the thread rows."""
    rows = {}
    probe = threading.Thread(target=lambda: (time.sleep(seconds / 4), rows.setdefault(
        "rows", thread_load(pid, seconds / 2))))
    probe.start()
    try:
        result = run_it()
    finally:
        probe.join()
    return result, rows.get("rows", [])


def udp_pps(seconds):
    """Datagrams of 64 bytes per second that reach the far side, and how
    many iperf3 offered, sending as fast as it can on one flow."""
    report, = iperf_reports([["iperf3", "-J", "-u", "-b", "0", "-l", "64", "-c", FAR, "-p", str(IPERF_PORT),
                              "-t", str(seconds)]], seconds)
    total = report["end"]["sum"]
    return (total["packets"] - total["lost_packets"]) / seconds, total["packets"] / seconds


def thread_load(pid, seconds):
    """Per thread of `pid` over `seconds`: the share of a core it ran and
    the share it waited runnable for a core (from schedstat), busiest
    first."""
    def snap():
        out = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    name = f.read().strip()
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    run_ns, wait_ns, _ = (int(v) for v in f.read().split())
            except FileNotFoundError:
                continue
            out[tid] = (name, run_ns, wait_ns)
        return out
    before = snap()
    time.sleep(seconds)
    after = snap()
    rows = []
    for tid, (name, run_ns, wait_ns) in after.items():
        if tid in before:
            rows.append((name, (run_ns - before[tid][1]) / 1e9 / seconds, (wait_ns - before[tid][2]) / 1e9 / seconds))
    return sorted(rows, key=lambda r: -r[1])


def tcp_cps(seconds):
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        with socket.create_connection((FAR, TCP_PORT), timeout=5):
            n += 1
    return n / seconds


def tun_queues():
    """The queues the TUN device has attached."""
    link = json.loads(run("ip", "-d", "-j", "link", "show", TUN).stdout)[0]
    return link.get("linkinfo", {}).get("info_data", {}).get("numqueues", 1)


def tun_counters():
    """Bytes and packets the kernel sent into the TUN device so far."""
    stats = json.loads(run("ip", "-s", "-j", "link", "show", TUN).stdout)[0]["stats64"]["tx"]
    return stats["bytes"], stats["packets"]


def slirp_client():
    """A namespace whose only way out is slirp4netns, in this namespace."""
    ns = Namespace()
    slirp = subprocess.Popen(["slirp4netns", "--configure", "--mtu=65520", "--disable-host-loopback",
                              str(ns.holder.pid), "tap0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ns.procs.append(slirp)
    deadline = time.monotonic() + 10
    while "tap0" not in run(*ns.enter, "ip", "-o", "addr").stdout or \
            "default" not in run(*ns.enter, "ip", "route").stdout:
        if time.monotonic() > deadline:
            raise RuntimeError("slirp4netns did not configure tap0")
        time.sleep(0.05)
    return ns


def tun_run(tmp, mtu, seconds, results, extras, stack="system"):
    """The TUN rows of one round with a core at `mtu` on `stack` (rows
    "tun" for the system stack, else the stack's name); the first round of
    the system stack at the template's MTU also counts segments, datagrams
    and connections, and of the user-space stack its connections."""
    if stack != "system":
        core = Core(HELPER, tmp, {"mtu": mtu, "stack": stack}, level="warn")
        try:
            if not core.wait_routed():
                raise RuntimeError("core did not start:\n" + core.log())
            for streams in COLUMNS:
                results.setdefault((stack, mtu, streams), []).append(measure([], streams, seconds))
            extras.setdefault("cps " + stack, tcp_cps(min(seconds, 3)))
        finally:
            core.stop()
        return
    core = Core(HELPER, tmp, {"mtu": mtu}, level="warn")
    try:
        if not core.wait_routed():
            raise RuntimeError("core did not start:\n" + core.log())
        before = tun_counters()
        for streams in COLUMNS:
            if mtu == TUN_MTU and streams in (1, "C") and ("threads", streams) not in extras:
                # The core's threads while one stream, and the concurrent
                # clients, run.
                gbps, extras["threads", streams] = sampled(
                    core.proc.pid, seconds, lambda: measure([], streams, seconds))
                results.setdefault(("tun", mtu, streams), []).append(gbps)
                continue
            results.setdefault(("tun", mtu, streams), []).append(measure([], streams, seconds))
        after = tun_counters()
        extras.setdefault("queues", tun_queues())
        if mtu == TUN_MTU and "segment" not in extras:
            packets = after[1] - before[1]
            extras["segment"] = (after[0] - before[0]) / packets if packets else 0
            extras["tun packets"] = packets
            extras["relayed"] = sum(results["tun", mtu, streams][-1] for streams in COLUMNS) * seconds / 8
            extras["pps"] = udp_pps(min(seconds, 3))
            extras["cps"] = tcp_cps(min(seconds, 3))
    finally:
        core.stop()


# The columns of every path: one stream, four in one iperf3, four clients,
# one stream downloaded.
COLUMNS = (1, 4, "C", "R")


LABELS = {1: "1 stream", 4: "4 streams", "C": "%d clients" % CLIENTS, "R": "1 stream down"}


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    far = FarSide()
    tmp = tempfile.mkdtemp(prefix="tun-bench-")
    slirp = None
    results, extras = {}, {}
    load_before = os.getloadavg()
    try:
        for i in range(CLIENTS):
            far.spawn("iperf3", "-s", "-B", FAR, "-p", str(IPERF_PORT + i), stdout=subprocess.DEVNULL)
        acceptor = far.spawn(sys.executable, "-c", ACCEPTOR, FAR, str(TCP_PORT), stdout=subprocess.PIPE, text=True)
        assert acceptor.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        slirp = slirp_client()
        # Every round runs each path once, so a busy phase of the shared
        # machine hits all of them; the medians are compared.
        for _ in range(rounds):
            for streams in COLUMNS:
                results.setdefault(("direct", 0, streams), []).append(measure([], streams, seconds))
                results.setdefault(("slirp4netns", 0, streams), []).append(measure(slirp.enter, streams, seconds))
            # The shipped template's MTU and the inbound's default: with
            # segmentation offload the kernel hands over segments far
            # larger than either.
            for mtu in (TUN_MTU, DEFAULT_MTU):
                tun_run(tmp, mtu, seconds, results, extras)
            tun_run(tmp, TUN_MTU, seconds, results, extras, "userspace")
    finally:
        if slirp:
            slirp.close()
        far.close()
        shutil.rmtree(tmp, ignore_errors=True)

    rows = [("direct", 0), ("tun", TUN_MTU), ("tun", DEFAULT_MTU), ("userspace", TUN_MTU), ("slirp4netns", 0)]
    print("iperf3 TCP, Gbit/s (receiver side, median of %d rounds), %g s per run" % (rounds, seconds))
    print("load average before %.1f %.1f %.1f, after %.1f %.1f %.1f" % (*load_before, *os.getloadavg()))
    print("%-18s %10s %10s %10s %10s   %s" % ("path", "1 stream", "4 streams", "%d clients" % CLIENTS, "1 down",
                                            "all runs (1 | 4 | clients | down)"))
    for path, mtu in rows:
        name = path if not mtu else "%s MTU %d" % (path, mtu)
        runs = [results[path, mtu, streams] for streams in COLUMNS]
        print("%-18s %10.2f %10.2f %10.2f %10.2f   %s" % (
            name, *(median(r) for r in runs), " | ".join(" ".join("%.2f" % v for v in r) for r in runs)))
    for mtu in (TUN_MTU, DEFAULT_MTU):
        for streams in (1, 4, "C"):
            tun = median(results["tun", mtu, streams])
            print("tun MTU %d / direct, %s: %.2f; tun / slirp4netns: %.2f" % (
                mtu, LABELS[streams], tun / median(results["direct", 0, streams]),
                tun / median(results["slirp4netns", 0, streams])))
    for streams in COLUMNS:
        user = median(results["userspace", TUN_MTU, streams])
        print("userspace MTU %d, %s: / system stack %.2f; / slirp4netns %.2f" % (
            TUN_MTU, LABELS[streams], user / median(results["tun", TUN_MTU, streams]),
            user / median(results["slirp4netns", 0, streams])))
    print("packets read from the tun during iperf3 at MTU %d: %d of %.0f bytes on average, for %.1f GB relayed "
          "(established flows are turned around in the kernel)" %
          (TUN_MTU, extras["tun packets"], extras["segment"], extras["relayed"]))
    print("tun queues: %d, each read by a packet thread of its own" % extras["queues"])
    for streams in (1, "C"):
        print("core threads during %s at MTU %d (share of a core running | waiting for one):" % (LABELS[streams], TUN_MTU))
        for name, ran, waited in extras["threads", streams][:CLIENTS + 2]:
            print("  %-16s %.2f | %.2f" % (name, ran, waited))
    print("small UDP (64 B, iperf3 -u) through tun: %.0f datagrams/s delivered of %.0f offered" % extras["pps"])
    print("new TCP connections through tun: %.0f /s system stack, %.0f /s user-space stack (one client, sequential)"
          % (extras["cps"], extras["cps userspace"]))
    return 0


if __name__ == "__main__":
    rc = reexec_in_own_netns("TUN_BENCH_NETNS")
    if rc is not False:
        sys.exit(rc)
    sys.exit(main())
