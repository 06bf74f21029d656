#!/usr/bin/env python3
"""The TUN inbound's throughput against its peers, in one run inside
network namespaces: iperf3 over the bare veth, through our TUN stack
(kernel TCP turned around to the core, relayed out of the veth), and through
slirp4netns as the reference user-space stack; then packets per second of
small UDP datagrams and new TCP connections per second through the TUN.

Usage: tun_bench.py [seconds per run] [rounds]   (needs root, iperf3, slirp4netns)"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tun_netns import FAR, TUN, Core, FarSide, Namespace, reexec_in_own_netns, run  # noqa: E402

HELPER = os.environ.get("CORVANE_HELPER_BIN", "corvane-helper")
IPERF_PORT, UDP_PORT, TCP_PORT = 5201, 9000, 9001
TUN_MTU = 9000
# What "mtu" 0 gives.
DEFAULT_MTU = 65535

# In the far namespace: a UDP sink that counts datagrams and a TCP server
# that closes each connection at once.
SINKS = r"""
import socket, sys, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
u.bind((sys.argv[1], int(sys.argv[2])))
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((sys.argv[1], int(sys.argv[3])))
t.listen(4096)
def accept():
    while True:
        c, _ = t.accept()
        c.close()
threading.Thread(target=accept, daemon=True).start()
n = 0
print("ready", flush=True)
while True:
    data, peer = u.recvfrom(2048)
    if data == b"count?":
        u.sendto(str(n).encode(), peer)
        n = 0
    else:
        n += 1
"""


def iperf(prefix, streams, seconds):
    out = subprocess.run([*prefix, "iperf3", "-J", "-c", FAR, "-p", str(IPERF_PORT), "-t", str(seconds),
                          "-P", str(streams)], capture_output=True, text=True, timeout=seconds + 30)
    if out.returncode != 0:
        raise RuntimeError("iperf3 failed: " + out.stdout[-500:] + out.stderr[-500:])
    return json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"] / 1e9


def udp_pps(seconds):
    """Datagrams of 64 bytes per second that reach the sink."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((FAR, UDP_PORT))
        s.settimeout(5)
        payload = b"x" * 64
        end = time.monotonic() + seconds
        sent = 0
        while time.monotonic() < end:
            for _ in range(256):
                try:
                    s.send(payload)
                except (BlockingIOError, ConnectionRefusedError):
                    pass
                sent += 1
        time.sleep(0.5)
        s.send(b"count?")
        got = int(s.recv(100))
    return got / seconds, sent / seconds


def tcp_cps(seconds):
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        with socket.create_connection((FAR, TCP_PORT), timeout=5):
            n += 1
    return n / seconds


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


def tun_run(tmp, mtu, seconds, results, extras):
    """The TUN rows of one round with a core at `mtu`; the first round at
    the template's MTU also counts segments, datagrams and connections."""
    core = Core(HELPER, tmp, {"mtu": mtu}, level="warn")
    try:
        if not core.wait_routed():
            raise RuntimeError("core did not start:\n" + core.log())
        before = tun_counters()
        for streams in (1, 4):
            results.setdefault(("tun", mtu, streams), []).append(iperf([], streams, seconds))
        after = tun_counters()
        if mtu == TUN_MTU and "segment" not in extras:
            packets = after[1] - before[1]
            extras["segment"] = (after[0] - before[0]) / packets if packets else 0
            extras["pps"] = udp_pps(min(seconds, 3))
            extras["cps"] = tcp_cps(min(seconds, 3))
    finally:
        core.stop()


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
        far.spawn("iperf3", "-s", "-B", FAR, "-p", str(IPERF_PORT), stdout=subprocess.DEVNULL)
        sinks = far.spawn(sys.executable, "-c", SINKS, FAR, str(UDP_PORT), str(TCP_PORT), stdout=subprocess.PIPE,
                          text=True)
        assert sinks.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        slirp = slirp_client()
        # Every round runs each path once, so a busy phase of the shared
        # machine hits all of them; the medians are compared.
        for _ in range(rounds):
            for streams in (1, 4):
                results.setdefault(("direct", 0, streams), []).append(iperf([], streams, seconds))
                results.setdefault(("slirp4netns", 0, streams), []).append(iperf(slirp.enter, streams, seconds))
            # The shipped template's MTU and the inbound's default: with
            # segmentation offload the kernel hands over segments far
            # larger than either.
            for mtu in (TUN_MTU, DEFAULT_MTU):
                tun_run(tmp, mtu, seconds, results, extras)
    finally:
        if slirp:
            slirp.close()
        far.close()
        shutil.rmtree(tmp, ignore_errors=True)

    rows = [("direct", 0), ("tun", TUN_MTU), ("tun", DEFAULT_MTU), ("slirp4netns", 0)]
    print("iperf3 TCP, Gbit/s (receiver side, median of %d rounds), %g s per run" % (rounds, seconds))
    print("load average before %.1f %.1f %.1f, after %.1f %.1f %.1f" % (*load_before, *os.getloadavg()))
    print("%-18s %10s %10s   %s" % ("path", "1 stream", "4 streams", "all runs (1 | 4)"))
    for path, mtu in rows:
        name = path if not mtu else "%s MTU %d" % (path, mtu)
        one, four = results[path, mtu, 1], results[path, mtu, 4]
        print("%-18s %10.2f %10.2f   %s | %s" % (name, median(one), median(four), " ".join("%.2f" % v for v in one),
                                              " ".join("%.2f" % v for v in four)))
    for mtu in (TUN_MTU, DEFAULT_MTU):
        for streams in (1, 4):
            tun = median(results["tun", mtu, streams])
            print("tun MTU %d / direct, %d stream(s): %.2f; tun / slirp4netns: %.2f" % (
                mtu, streams, tun / median(results["direct", 0, streams]),
                tun / median(results["slirp4netns", 0, streams])))
    print("mean packet read from the tun during iperf3: %.0f bytes at MTU %d (segmentation offload)" %
          (extras["segment"], TUN_MTU))
    print("small UDP (64 B) through tun: %.0f datagrams/s delivered of %.0f offered" % extras["pps"])
    print("new TCP connections through tun: %.0f /s (one client, sequential)" % extras["cps"])
    return 0


if __name__ == "__main__":
    rc = reexec_in_own_netns("TUN_BENCH_NETNS")
    if rc is not False:
        sys.exit(rc)
    sys.exit(main())
