#!/usr/bin/env python3
"""The TUN inbound end to end. A core with a TUN inbound (automatic routes)
and a direct outbound bound to a veth runs in a network namespace of its
own; the veth's other end lies in a second namespace with the servers.
Traffic from the first namespace to the second goes through the TUN and
must arrive from the veth's address. After stop, and after a failed
start, no device, route, rule or nftables table of the core is left."""

import errno
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
from tun_netns import FAR, NEAR, NEAR_DEV, TUN, Core, FarSide, kernel_flows, leftovers, reexec_in_own_netns, run  # noqa: E402

HELPER = os.environ.get("CORVANE_HELPER_BIN", "corvane-helper")
HTTP_PORT, UDP_PORT, BULK_PORT = 8080, 9090, 8090
BULK_SIZE = 10 << 20
NEAR6, FAR6 = "fd00:99::1", "fd00:99::2"

# Serves in the far namespace: HTTP answers with the client's address (or
# 4 MiB at /big); UDP echoes with the client's address in front.
SERVER = r"""
import http.server, socket, sys, threading
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"z" * (4 << 20) if self.path == "/big" else self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((sys.argv[1], int(sys.argv[3])))
def echo():
    while True:
        data, peer = u.recvfrom(65535)
        u.sendto(peer[0].encode() + b" " + data, peer)
threading.Thread(target=echo, daemon=True).start()
print("ready", flush=True)
srv.serve_forever()
"""


# Serves in the far namespace: reads an 8-byte length L and then L bytes
# while it sends, at the same time, the SHA-256 of L random bytes and the
# bytes themselves; at the end the SHA-256 of what it read. A length of 0
# holds the connection and never reads. On the next port it closes every
# connection as soon as it accepts it.
BULK_SERVER = r"""
import hashlib, os, socket, sys, threading, time
def serve(c):
    with c:
        size = int.from_bytes(c.recv(8, socket.MSG_WAITALL), "big")
        if size == 0:
            time.sleep(60)
            return
        data = os.urandom(size)
        sender = threading.Thread(target=lambda: c.sendall(hashlib.sha256(data).digest() + data))
        sender.start()
        got, left = hashlib.sha256(), size
        while left:
            chunk = c.recv(min(left, 1 << 16))
            if not chunk:
                return
            got.update(chunk)
            left -= len(chunk)
        sender.join()
        c.sendall(got.digest())
def close_at_once(port):
    u = socket.socket()
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.bind((sys.argv[1], port))
    u.listen(1024)
    while True:
        u.accept()[0].close()
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((sys.argv[1], int(sys.argv[2])))
t.listen(1024)
threading.Thread(target=close_at_once, args=(int(sys.argv[2]) + 1,), daemon=True).start()
print("ready", flush=True)
while True:
    threading.Thread(target=serve, args=(t.accept()[0],), daemon=True).start()
"""


def recv_exactly(sock, n):
    parts = []
    while n:
        chunk = sock.recv(min(n, 1 << 16))
        if not chunk:
            raise ConnectionError("stream ended %d bytes early" % n)
        parts.append(chunk)
        n -= len(chunk)
    return b"".join(parts)


def recv_until_closed(sock):
    parts = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(parts)
        parts.append(chunk)


def wait_for(condition, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


class StackCases:
    """The cases every stack must pass; STACK names the stack."""
    STACK = None

    @classmethod
    def setUpClass(cls):
        cls.far = FarSide()
        server = cls.far.spawn(sys.executable, "-c", SERVER, FAR, str(HTTP_PORT), str(UDP_PORT),
                               stdout=subprocess.PIPE, text=True)
        if server.stdout.readline().strip() != "ready":
            raise AssertionError("servers did not start")
        bulk = cls.far.spawn(sys.executable, "-c", BULK_SERVER, FAR, str(BULK_PORT), stdout=subprocess.PIPE, text=True)
        if bulk.stdout.readline().strip() != "ready":
            raise AssertionError("bulk server did not start")
        # A DNS server with one name of its own.
        cls.far.spawn("dnsmasq", "-k", "-R", "-h", "-C", "/dev/null", "--listen-address=" + FAR,
                      "--bind-interfaces", "--port=53", "--host-record=far.test," + FAR, "--pid-file=")

    @classmethod
    def tearDownClass(cls):
        cls.far.close()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tun-test-")
        self.core = None
        self.started = False

    def tearDown(self):
        code = self.core.stop() if self.core else None
        shutil.rmtree(self.tmp, ignore_errors=True)
        # A stack that crashes or aborts on close fails the test that ran it.
        if self.started:
            self.assertIn(code, (None, 0), "the core did not exit cleanly")

    def start_core(self, inbound=None, rules=None, rule_sets=None, dns=None):
        self.core = Core(HELPER, self.tmp, {"stack": self.STACK, **(inbound or {})}, rules, rule_sets=rule_sets,
                         dns=dns)
        self.started = True
        self.assertTrue(self.core.wait_routed(), "no routing rule:\n" + self.core.log())

    def curl(self, path="/", timeout=10):
        return subprocess.run(["curl", "-sS", "--max-time", str(timeout), "http://%s:%d%s" % (FAR, HTTP_PORT, path)],
                              capture_output=True, text=True, timeout=timeout + 5)

    def udp_echo(self, payload, timeout=5):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.connect((FAR, UDP_PORT))
            s.send(payload)
            return s.recv(65535)

    def test_tcp_through_tun_arrives_from_veth_and_stop_leaves_nothing(self):
        self.start_core()
        for _ in range(3):
            got = self.curl()
            self.assertEqual(got.returncode, 0, got.stderr + self.core.log())
            self.assertEqual(got.stdout, NEAR)
        log = self.core.log()
        self.assertIn("inbound connection to %s:%d" % (FAR, HTTP_PORT), log)
        self.assertIn("inbound/tun[tun-in]", log)
        # A download larger than a window crosses the turned-around path both ways.
        big = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{size_download}",
                              "http://%s:%d/big" % (FAR, HTTP_PORT)], capture_output=True, text=True, timeout=30)
        self.assertEqual(big.stdout, str(4 << 20), big.stderr)
        # An open connection of the system stack is turned around in the
        # kernel, both ways; closed connections leave no entry. Without the
        # right to load the program the core keeps every packet in user
        # space.
        if self.STACK != "system":
            self.assertNotIn("tun turns every TCP packet around", self.core.log())
        elif kernel_flows(self.core.proc.pid) is not None:
            with socket.create_connection((FAR, HTTP_PORT), timeout=5) as held:
                held.sendall(b"GET / HTTP/1.0\r\n")
                self.assertTrue(wait_for(lambda: kernel_flows(self.core.proc.pid) == 2), kernel_flows(self.core.proc.pid))
            self.assertTrue(wait_for(lambda: kernel_flows(self.core.proc.pid) == 0), kernel_flows(self.core.proc.pid))
        else:
            self.assertIn("tun turns every TCP packet around in user space", self.core.log())
        self.assertEqual(self.core.stop(), 0, "the core did not exit cleanly")
        self.assertEqual(leftovers(), [])

    def bulk_exchange(self, size=BULK_SIZE, timeout=60):
        """Sends and receives `size` random bytes at once over one
        connection; both sides check the SHA-256 of what arrived."""
        sent = os.urandom(size)
        with socket.create_connection((FAR, BULK_PORT), timeout=timeout) as s:
            s.sendall(size.to_bytes(8, "big"))
            sender = threading.Thread(target=s.sendall, args=(sent,))
            sender.start()
            want = recv_exactly(s, 32)
            got = recv_exactly(s, size)
            sender.join()
            self.assertEqual(hashlib.sha256(got).digest(), want, "the download arrived changed")
            self.assertEqual(recv_exactly(s, 32), hashlib.sha256(sent).digest(), "the upload arrived changed")

    def test_tcp_bulk_both_ways_and_many_connections(self):
        self.start_core()
        with self.subTest("10 MiB each way at once"):
            self.bulk_exchange()
        with self.subTest("two bulk connections side by side"):
            pair = [threading.Thread(target=self.bulk_exchange, args=(2 << 20,)) for _ in range(2)]
            for t in pair:
                t.start()
            for t in pair:
                t.join()
        with self.subTest("200 connections open at once"):
            socks = [socket.create_connection((FAR, BULK_PORT), timeout=10) for _ in range(200)]
            try:
                payloads = [os.urandom(4096) for _ in socks]
                for s, payload in zip(socks, payloads):
                    s.sendall(len(payload).to_bytes(8, "big") + payload)
                for s, payload in zip(socks, payloads):
                    want = recv_exactly(s, 32)
                    self.assertEqual(hashlib.sha256(recv_exactly(s, len(payload))).digest(), want)
                    self.assertEqual(recv_exactly(s, 32), hashlib.sha256(payload).digest())
            finally:
                for s in socks:
                    s.close()
        with self.subTest("1000 connections the far side closes at once"):
            # The stack's side ends first, so lwIP keeps each connection for
            # its TIME_WAIT after the relay let go of it.
            for _ in range(1000):
                socket.create_connection((FAR, BULK_PORT + 1), timeout=10).close()
        with self.subTest("500 short connections one after another"):
            for _ in range(500):
                with socket.create_connection((FAR, HTTP_PORT), timeout=10) as s:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    self.assertIn(NEAR.encode(), recv_until_closed(s))

    def test_a_server_that_does_not_read_stops_the_client(self):
        # The core takes in no more than its buffers and windows hold: the
        # client's writes block long before 64 MiB.
        self.start_core()
        with socket.create_connection((FAR, BULK_PORT), timeout=10) as s:
            s.sendall(bytes(8))
            s.settimeout(2)
            sent, chunk = 0, bytes(1 << 16)
            with self.assertRaises(socket.timeout):
                while sent < 64 << 20:
                    sent += s.send(chunk)
            self.assertLess(sent, 32 << 20)

    def test_dns_hijack_over_udp_and_tcp(self):
        # A server that does not exist: only the core's own DNS, which asks
        # the far side's past the TUN, can answer.
        self.start_core(rules=[{"port": 53, "action": "hijack-dns"}],
                        dns={"servers": [{"type": "udp", "tag": "far", "server": FAR, "bind_interface": NEAR_DEV}]})
        for transport in ("+notcp", "+tcp"):
            with self.subTest(transport):
                dig = run("dig", "+short", "+time=3", "+tries=2", transport, "@198.51.100.53", "far.test", check=False)
                self.assertEqual(dig.stdout.strip(), FAR, dig.stderr + self.core.log())

    def test_udp_and_dns_through_tun(self):
        self.start_core()
        # Small and large datagrams, and several flows at once.
        for payload in (b"ping", b"x" * 8000):
            self.assertEqual(self.udp_echo(payload), NEAR.encode() + b" " + payload)
        socks = []
        for i in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(5)
            s.connect((FAR, UDP_PORT))
            s.send(b"flow %d" % i)
            socks.append(s)
        for i, s in enumerate(socks):
            self.assertEqual(s.recv(100), NEAR.encode() + b" flow %d" % i)
            s.close()
        self.assertIn("inbound packet connection to %s:%d" % (FAR, UDP_PORT), self.core.log())
        dig = run("dig", "+short", "+time=3", "+tries=2", "@" + FAR, "far.test", check=False)
        self.assertEqual(dig.stdout.strip(), FAR, dig.stderr + self.core.log())

    def test_ping_through_the_direct_route(self):
        # Whether the relay gets an ICMP datagram socket or falls back to a
        # raw one, each echo is answered exactly once: a raw socket sees
        # every reply of the machine, and so does ping's own.
        run("ip", "-6", "addr", "add", NEAR6 + "/64", "dev", NEAR_DEV, "nodad")
        run(*self.far.enter, "ip", "-6", "addr", "add", FAR6 + "/64", "dev", "veth-far", "nodad")
        groups = "/proc/sys/net/ipv4/ping_group_range"
        with open(groups) as f:
            saved = f.read().strip()
        try:
            self.start_core({"address": ["172.19.0.1/30", "fd00:19::1/126"]})
            cases = [
                ("datagram socket", "0 2147483647", FAR),
                ("raw socket", "1 0", FAR),
                ("datagram socket, IPv6", "0 2147483647", FAR6),
                ("raw socket, IPv6", "1 0", FAR6),
            ]
            for name, group_range, target in cases:
                with self.subTest(name):
                    with open(groups, "w") as f:
                        f.write(group_range)
                    got = run("ping", "-n", "-c", "4", "-i", "0.2", "-W", "3", target, check=False)
                    self.assertEqual(got.returncode, 0, got.stdout + got.stderr + self.core.log())
                    self.assertIn(" 4 received,", got.stdout)
                    self.assertNotIn("duplicates", got.stdout)
                    self.assertIn("outbound packet connection to " + target, self.core.log())
        finally:
            with open(groups, "w") as f:
                f.write(saved)
            run("ip", "-6", "addr", "del", NEAR6 + "/64", "dev", NEAR_DEV, check=False)
            run(*self.far.enter, "ip", "-6", "addr", "del", FAR6 + "/64", "dev", "veth-far", check=False)

    def test_reject_rules_reset_refuse_or_drop(self):
        self.start_core(rules=[
            {"network": "tcp", "port": 8081, "action": "reject"},
            {"network": "tcp", "port": 8082, "action": "reject", "method": "drop"},
            {"network": "udp", "port": 9091, "action": "reject"},
            {"network": "udp", "port": 9092, "action": "reject", "method": "drop"},
        ])
        # A reset: refused at once, long before the time-out.
        started = time.monotonic()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((FAR, 8081), timeout=5).close()
        self.assertLess(time.monotonic() - started, 2)
        with self.assertRaises(socket.timeout):
            socket.create_connection((FAR, 8082), timeout=1.5).close()
        for port, refusal in ((9091, ConnectionRefusedError), (9092, socket.timeout)):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(1.5)
                s.connect((FAR, port))
                s.send(b"refused?")
                with self.assertRaises(refusal):
                    s.recv(100)
        # Other ports still pass.
        self.assertEqual(self.udp_echo(b"still"), NEAR.encode() + b" still")
        self.assertEqual(self.curl().stdout, NEAR)
        log = self.core.log()
        self.assertNotIn("inbound connection to %s:8081" % FAR, log)
        self.assertNotIn("inbound packet connection to %s:9091" % FAR, log)

    def test_strict_route_keeps_dns_and_ipv6_inside_the_tun(self):
        # IPv6 on the veth, which the adapter (IPv4 only) must not let out.
        run("ip", "-6", "addr", "add", NEAR6 + "/64", "dev", NEAR_DEV, "nodad")
        run(*self.far.enter, "ip", "-6", "addr", "add", FAR6 + "/64", "dev", "veth-far", "nodad")
        try:
            self.start_core({"strict_route": True})
            # The filter goes in after the routing rule that start_core waits
            # for (a sanitized core took longer than the test's next step).
            deadline = time.monotonic() + 20
            tables = run("nft", "list", "tables").stdout
            while "corvane_" + TUN not in tables and time.monotonic() < deadline:
                time.sleep(0.05)
                tables = run("nft", "list", "tables").stdout
            self.assertIn("corvane_" + TUN, tables)

            def send(family, address, port, mark=None):
                """None when a datagram bound past the TUN leaves, else the error."""
                with socket.socket(family, socket.SOCK_DGRAM) as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, NEAR_DEV.encode())
                    if mark:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
                    try:
                        s.sendto(b"x", (address, port))
                    except OSError as e:
                        return e.errno
                    return None

            cases = [
                ("DNS past the TUN", socket.AF_INET, FAR, 53, None, errno.EPERM),
                ("other ports past the TUN", socket.AF_INET, FAR, UDP_PORT, None, None),
                ("the core's own mark", socket.AF_INET, FAR, 53, 0x2024, None),
                ("IPv6 without an adapter address", socket.AF_INET6, FAR6, UDP_PORT, None, errno.EPERM),
            ]
            for name, family, address, port, mark, want in cases:
                with self.subTest(name):
                    self.assertEqual(send(family, address, port, mark), want)
            # Through the TUN everything passes, the core's own DNS included.
            dig = run("dig", "+short", "+time=3", "+tries=2", "@" + FAR, "far.test", check=False)
            self.assertEqual(dig.stdout.strip(), FAR, dig.stderr + self.core.log())
            self.assertEqual(self.curl().stdout, NEAR)
            self.assertEqual(self.core.stop(), 0, "the core did not exit cleanly")
            self.assertEqual(leftovers(), [])
        finally:
            run("ip", "-6", "addr", "del", NEAR6 + "/64", "dev", NEAR_DEV, check=False)
            run(*self.far.enter, "ip", "-6", "addr", "del", FAR6 + "/64", "dev", "veth-far", check=False)

    def test_ipv6_tcp_through_tun(self):
        run("ip", "-6", "addr", "add", NEAR6 + "/64", "dev", NEAR_DEV, "nodad")
        run(*self.far.enter, "ip", "-6", "addr", "add", FAR6 + "/64", "dev", "veth-far", "nodad")
        try:
            # Large enough that the kernel hands the stack segments of many
            # packets, which must keep their checksums right both ways.
            with open(os.path.join(self.tmp, "big"), "wb") as f:
                f.write(os.urandom(4 << 20))
            server = self.far.spawn(sys.executable, "-m", "http.server", "--bind", FAR6, "--directory", self.tmp,
                                    "8086", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.start_core({"address": ["172.19.0.1/30", "fd00:19::1/126"]})
            url = "http://[%s]:8086/big" % FAR6
            got = None
            for _ in range(50):  # the server may still be starting
                got = subprocess.run(["curl", "-sS", "-g", "--max-time", "10", "-o", os.path.join(self.tmp, "got"),
                                      "-w", "%{http_code}", url], capture_output=True, text=True, timeout=20)
                if got.stdout == "200":
                    break
                time.sleep(0.1)
            self.assertEqual(got.stdout, "200", got.stderr + self.core.log())
            with open(os.path.join(self.tmp, "big"), "rb") as a, open(os.path.join(self.tmp, "got"), "rb") as b:
                self.assertTrue(a.read() == b.read(), "the download arrived changed")
            self.assertIn("inbound connection to [%s]:8086" % FAR6, self.core.log())
            server.kill()
        finally:
            run("ip", "-6", "addr", "del", NEAR6 + "/64", "dev", NEAR_DEV, check=False)
            run(*self.far.enter, "ip", "-6", "addr", "del", FAR6 + "/64", "dev", "veth-far", check=False)

    def test_routes_from_rule_sets(self):
        sets = []
        for tag, cidrs in (("in", ["203.0.113.0/24", "2001:db8::/32", "10.99.0.0/24"]), ("out", ["203.0.113.128/25"]),
                           ("empty", [])):
            path = os.path.join(self.tmp, tag + ".json")
            with open(path, "w") as f:
                json.dump({"version": 2, "rules": [{"ip_cidr": cidrs}] if cidrs else [{"domain": ["x.test"]}]}, f)
            sets.append({"type": "local", "tag": tag, "format": "source", "path": path})
        self.start_core({"address": ["172.19.0.1/30", "fd00:19::1/126"], "route_address": "198.51.100.0/24",
                         "route_address_set": ["in", "empty"], "route_exclude_address_set": "out"},
                        rule_sets=sets)
        routes = lambda family: sorted(r.split()[0] for r in run("ip", family, "route", "show", "table", "2022")
                                       .stdout.splitlines() if "dev qtun0" in r)
        self.assertEqual(routes("-4"), ["10.99.0.0/24", "198.51.100.0/24", "203.0.113.0/25"])
        self.assertEqual(routes("-6"), ["2001:db8::/32"])
        self.assertIn("route_address_set: no destination IP CIDR rules found in rule-set: empty", self.core.log())
        # The set's range goes into the device and on through the core.
        self.assertEqual(self.curl().stdout, NEAR)
        self.assertIn("inbound connection to %s:%d" % (FAR, HTTP_PORT), self.core.log())

    def test_loopback_address_goes_back_to_the_machine(self):
        # A service of this machine, which the loopback address must reach
        # without the core's router.
        with socket.socket() as service:
            service.bind(("0.0.0.0", 0))
            service.listen(4)
            service.settimeout(10)
            port = service.getsockname()[1]
            self.start_core({"loopback_address": ["10.200.0.1"]})
            with socket.create_connection(("10.200.0.1", port), timeout=10) as client:
                conn, _ = service.accept()
                with conn:
                    conn.sendall(b"local")
                    self.assertEqual(client.recv(10), b"local")
                    client.sendall(b"back")
                    self.assertEqual(conn.recv(10), b"back")
        self.assertNotIn("inbound connection to 10.200.0.1", self.core.log())
        # Other addresses still go through the router.
        self.assertEqual(self.curl().stdout, NEAR)

    def test_failed_start_leaves_nothing(self):
        self.core = Core(HELPER, self.tmp, {"stack": "nonesuch"})
        deadline = time.monotonic() + 20
        while "unknown stack: nonesuch" not in self.core.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("unknown stack: nonesuch", self.core.log())
        self.assertEqual(leftovers(), [])


# The system stack (which also serves as the mixed one) and the user-space
# stack run the same cases.
class SystemStackTest(StackCases, unittest.TestCase):
    STACK = "system"


class UserSpaceStackTest(StackCases, unittest.TestCase):
    STACK = "userspace"

    def test_stop_resets_open_connections(self):
        # A transfer the stop cuts must not look complete to the client:
        # lwIP's resets leave before the packet path closes.
        self.start_core()
        with socket.create_connection((FAR, BULK_PORT), timeout=10) as s:
            s.sendall((64 << 20).to_bytes(8, "big"))
            recv_exactly(s, 1 << 16)
            self.assertEqual(self.core.stop(), 0, "the core did not exit cleanly")
            with self.assertRaises(ConnectionResetError):
                while s.recv(1 << 16):
                    pass


if __name__ == "__main__":
    rc = reexec_in_own_netns("TUN_TEST_NETNS")
    if rc is not False:
        sys.exit(rc)
    unittest.main()
