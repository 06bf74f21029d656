#!/usr/bin/env python3
"""Gateway latency of a running helper, measured with ICMP inside network
namespaces the test creates: the helper's namespace reaches a fast gateway
(its own address), a slow one (a peer namespace whose echo replies come
from a delaying responder of our own instead of the kernel) and a dead one
(an address nobody holds), and `ctl latency` prints the result."""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import service_blackbox_test as svc  # noqa: E402
from helper_under_test import HELPER, TIME_SCALE  # noqa: E402

PREFIX = "corvane-helper: "
SLOW_MS = 150

# Answers every echo request after SLOW_MS and writes a line for each, by
# which the test sees when a measurement starts; runs inside the peer
# namespace, whose kernel answers none itself.
RESPONDER = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print("ready", flush=True)
while True:
    packet, (source, _) = s.recvfrom(2048)
    icmp = packet[(packet[0] & 15) * 4:]
    if len(icmp) < 8 or icmp[0] != 8:
        continue
    print("echo", flush=True)
    time.sleep(%f)
    body = bytes([0, 0, 0, 0]) + icmp[4:]
    total = sum(struct.unpack("!%%dH" %% (len(body) // 2), body[:len(body) // 2 * 2]))
    if len(body) %% 2:
        total += body[-1] << 8
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    s.sendto(body[:2] + struct.pack("!H", ~total & 0xffff) + body[4:], (source, 0))
""" % (SLOW_MS / 1000.0)


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


class LatencyTest(svc.ServiceTest):
    def setUp(self):
        super().setUp()
        tag = "u%d" % os.getpid()
        self.ns, self.peer, self.bare = tag + "-gw", tag + "-peer", tag + "-bare"
        self.made = []
        try:
            for ns in (self.ns, self.peer, self.bare):
                ip("netns", "add", ns)
                self.made.append(ns)
                ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", self.ns, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", self.peer)
            ip("-n", self.ns, "addr", "add", "10.231.0.1/24", "dev", "v0")
            ip("-n", self.peer, "addr", "add", "10.231.0.2/24", "dev", "v1")
            ip("-n", self.ns, "link", "set", "v0", "up")
            ip("-n", self.peer, "link", "set", "v1", "up")
            ip("-n", self.ns, "route", "add", "default", "via", "10.231.0.2", "dev", "v0")
            subprocess.run(["ip", "netns", "exec", self.peer, "sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"],
                           check=True, capture_output=True, timeout=10)
        except (OSError, subprocess.CalledProcessError) as e:
            self.tearDown()
            self.skipTest("network namespaces are not available here: %s" % e)
        self.responder = subprocess.Popen(["ip", "netns", "exec", self.peer, sys.executable, "-c", RESPONDER],
                                          stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.responder.stdout.readline().strip(), "ready")
        # When each echo request reached the slow gateway.
        self.echoes = []
        self.echo_reader = threading.Thread(
            target=lambda: [self.echoes.append(time.monotonic()) for _ in self.responder.stdout], daemon=True)
        self.echo_reader.start()

    def tearDown(self):
        if getattr(self, "responder", None):
            self.responder.kill()
            self.responder.wait()
            self.echo_reader.join(10)
            self.responder.stdout.close()
        super().tearDown()
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)

    def start_in(self, ns):
        """A helper run inside `ns` (the pipe is a file, reached from here)."""
        h = self.start("-config", self.proxy, prefix=["ip", "netns", "exec", ns])
        c = h.control()
        c.SetGateways(svc.pb.SetGatewaysRequest(gateways=svc.gateways(
            {"tag": "slow", "address": "10.231.0.2", "port": 443, "password": "p"},
            {"tag": "fast-a", "address": "10.231.0.1", "port": 443, "password": "p"},
            {"tag": "dead", "address": "10.231.0.9", "port": 443, "password": "p"},
            {"tag": "v6", "address": "2001:db8::1", "port": 443, "password": "p"},
            {"tag": "fast-b", "address": "10.231.0.1", "port": 8443, "password": "p"})), timeout=10)
        return h

    def ctl(self, h, *args):
        env = dict(os.environ, CORVANE_PIPE_DIR=h.pipe_dir)
        return subprocess.Popen([HELPER, "ctl", "-socket", svc.PIPE, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)

    def test_fast_slow_and_dead_gateways(self):
        h = self.start_in(self.ns)
        # Two measurements at once: the one that reaches the helper second is
        # refused while the other runs. A sanitized client takes seconds to
        # start, so the two can miss each other; the pair then runs again.
        for _ in range(5):
            seen = len(self.echoes)
            first = self.ctl(h, "latency")
            time.sleep(0.5)
            second = self.ctl(h, "latency")
            runs = []
            for p in (first, second):
                out, err = p.communicate(timeout=30 * TIME_SCALE)
                runs.append((p.returncode, out, err, time.monotonic()))
            refused = [run for run in runs if run[0] != 0]
            if refused:
                break
        self.assertEqual(len(refused), 1, runs)
        self.assertEqual(refused[0][:2], (1, ""))
        self.assertEqual(refused[0][2],
                         PREFIX + "rpc error: code = Unavailable desc = a latency measurement is already running\n")
        code, out, err, ended = next(run for run in runs if run is not refused[0])
        # From the measurement's first echo to the client's exit: the
        # client's start, seconds under a sanitizer, is left out.
        elapsed = ended - self.echoes[seen]
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        # Both tags of the fast address, in stored order, before the slow one.
        self.assertRegex(lines[0], r"^fast-a {7}[ \d]{3}\d ms$")
        self.assertRegex(lines[1], r"^fast-b {7}[ \d]{3}\d ms$")
        self.assertEqual(lines[0][-7:], lines[1][-7:], "one address is measured once")
        slow = int(re.match(r"^slow {9}([ \d]{4}) ms$", lines[2]).group(1))
        self.assertGreaterEqual(slow, SLOW_MS)
        self.assertLess(slow, SLOW_MS + 500)
        self.assertLess(int(lines[0][-7:-3]), SLOW_MS)
        self.assertLess(elapsed, 6, "the dead gateway costs one time-out, not one per echo")

    def test_no_physical_interface(self):
        h = self.start_in(self.bare)
        p = self.ctl(h, "latency")
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, out), (1, ""))
        self.assertEqual(err, PREFIX + "rpc error: code = Unavailable desc = find the physical interface: "
                                       "no default route on a physical interface\n")


if __name__ == "__main__":
    unittest.main()
