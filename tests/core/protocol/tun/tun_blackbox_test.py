#!/usr/bin/env python3
"""The TUN inbound end to end. A core with a TUN inbound (automatic routes)
and a direct outbound bound to a veth runs in a network namespace of its
own; the veth's other end lies in a second namespace with the servers.
Traffic from the first namespace to the second goes through the TUN and
must arrive from the veth's address. After stop, and after a failed
start, no device, route or rule of the core is left."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HELPER = os.environ.get("CORVANE_HELPER_BIN", "corvane-helper")
TUN = "qtun0"
TABLE = "2022"
NEAR, FAR = "10.99.0.1", "10.99.0.2"

# Serves in the far namespace: HTTP answers with the client's address;
# UDP echoes with the client's address in front.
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


def run(*cmd, check=True):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True, timeout=30)


def leftovers():
    """What the core may leave behind: its device, its table's routes, rules
    pointing at its table."""
    out = []
    if run("ip", "link", "show", TUN, check=False).returncode == 0:
        out.append("device " + TUN)
    for family in ("-4", "-6"):
        rules = run("ip", family, "rule", "show").stdout
        out += ["rule " + r for r in rules.splitlines() if "lookup " + TABLE in r]
        routes = run("ip", family, "route", "show", "table", TABLE, check=False).stdout
        out += ["route " + r for r in routes.splitlines() if r.strip()]
    return out


class TunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.procs = []
        # The far namespace: a process that holds it, and the veth's end.
        cls.far = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        cls.procs.append(cls.far)
        cls.nsenter = ["nsenter", "--net=/proc/%d/ns/net" % cls.far.pid]
        deadline = time.monotonic() + 10
        while os.readlink("/proc/%d/ns/net" % cls.far.pid) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise AssertionError("far namespace not made")
            time.sleep(0.02)
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "veth-near", "type", "veth", "peer", "name", "veth-far")
        run("ip", "link", "set", "veth-far", "netns", str(cls.far.pid))
        run("ip", "addr", "add", NEAR + "/24", "dev", "veth-near")
        run("ip", "link", "set", "veth-near", "up")
        run(*cls.nsenter, "ip", "link", "set", "lo", "up")
        run(*cls.nsenter, "ip", "addr", "add", FAR + "/24", "dev", "veth-far")
        run(*cls.nsenter, "ip", "link", "set", "veth-far", "up")
        cls.http_port, cls.udp_port = 8080, 9090
        server = subprocess.Popen([*cls.nsenter, sys.executable, "-c", SERVER, FAR, str(cls.http_port),
                                   str(cls.udp_port)], stdout=subprocess.PIPE, text=True)
        cls.procs.append(server)
        if server.stdout.readline().strip() != "ready":
            raise AssertionError("servers did not start")
        # A DNS server with one name of its own.
        cls.procs.append(subprocess.Popen([*cls.nsenter, "dnsmasq", "-k", "-R", "-h", "-C", "/dev/null",
                                           "--listen-address=" + FAR, "--bind-interfaces", "--port=53",
                                           "--host-record=far.test," + FAR, "--pid-file="]))

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            p.kill()
            p.wait()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tun-test-")
        self.core = None

    def tearDown(self):
        self.stop_core()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def log(self):
        """The core's log, then the helper's."""
        out = ""
        for name in ("core.log", "helper.log"):
            try:
                with open(os.path.join(self.tmp, name), errors="replace") as f:
                    out += f.read()
            except FileNotFoundError:
                pass
        return out

    def start_core(self, inbound=None, rules=None):
        tun = {"type": "tun", "tag": "tun-in", "interface_name": TUN, "address": ["172.19.0.1/30"],
               "mtu": 9000, "auto_route": True, "stack": "system"}
        tun.update(inbound or {})
        config = {
            "log": {"level": "debug", "output": os.path.join(self.tmp, "core.log")},
            "inbounds": [tun],
            "outbounds": [{"type": "direct", "tag": "direct", "bind_interface": "veth-near"}],
            "route": {"rules": rules or [], "final": "direct"},
        }
        path = os.path.join(self.tmp, "core.json")
        with open(path, "w") as f:
            json.dump(config, f)
        env = dict(os.environ, CORVANE_PIPE_DIR=os.path.join(self.tmp, "pipe"))
        env.pop("NOTIFY_SOCKET", None)
        self.helper_log = open(os.path.join(self.tmp, "helper.log"), "wb")
        self.core = subprocess.Popen([HELPER, "run", "-socket", "\\\\.\\pipe\\corvane-tun-test", "-work-dir",
                                      os.path.join(self.tmp, "work"), "-static", "-config", path],
                                     stdout=self.helper_log, stderr=self.helper_log, env=env)

    def wait_started(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if any("lookup " + TABLE in r for r in run("ip", "rule", "show").stdout.splitlines()):
                return
            self.assertIsNone(self.core.poll(), self.log())
            time.sleep(0.05)
        self.fail("no routing rule after 20 s:\n" + self.log())

    def stop_core(self):
        if self.core is None:
            return
        self.core.send_signal(signal.SIGTERM)
        try:
            self.core.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.core.kill()
            self.core.wait()
        self.helper_log.close()
        self.core = None

    def curl(self, url, timeout=10):
        return subprocess.run(["curl", "-sS", "--max-time", str(timeout), url], capture_output=True, text=True,
                              timeout=timeout + 5)

    def test_tcp_through_tun_arrives_from_veth_and_stop_leaves_nothing(self):
        self.start_core()
        self.wait_started()
        for _ in range(3):
            got = self.curl("http://%s:%d/" % (FAR, self.http_port))
            self.assertEqual(got.returncode, 0, got.stderr + self.log())
            self.assertEqual(got.stdout, NEAR)
        log = self.log()
        self.assertIn("inbound connection to %s:%d" % (FAR, self.http_port), log)
        self.assertIn("inbound/tun[tun-in]", log)
        # A download larger than a window crosses the turned-around path both ways.
        big = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{size_download}",
                              "http://%s:%d/big" % (FAR, self.http_port)], capture_output=True, text=True, timeout=30)
        self.assertEqual(big.stdout, str(4 << 20), big.stderr)
        self.stop_core()
        self.assertEqual(leftovers(), [])

    def udp_echo(self, payload, timeout=5):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.connect((FAR, self.udp_port))
            s.send(payload)
            return s.recv(65535)

    def test_udp_and_dns_through_tun(self):
        self.start_core()
        self.wait_started()
        # Small and large datagrams, and several flows at once.
        for payload in (b"ping", b"x" * 8000):
            self.assertEqual(self.udp_echo(payload), NEAR.encode() + b" " + payload)
        socks = []
        for i in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(5)
            s.connect((FAR, self.udp_port))
            s.send(b"flow %d" % i)
            socks.append(s)
        for i, s in enumerate(socks):
            self.assertEqual(s.recv(100), NEAR.encode() + b" flow %d" % i)
            s.close()
        self.assertIn("inbound packet connection to %s:%d" % (FAR, self.udp_port), self.log())
        dig = run("dig", "+short", "+time=3", "+tries=2", "@" + FAR, "far.test", check=False)
        self.assertEqual(dig.stdout.strip(), FAR, dig.stderr + self.log())

    def test_failed_start_leaves_nothing(self):
        self.start_core({"stack": "nonesuch"})
        deadline = time.monotonic() + 20
        while "unknown stack: nonesuch" not in self.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("unknown stack: nonesuch", self.log())
        self.assertEqual(leftovers(), [])


def in_own_namespace():
    """Re-runs this script in a new network namespace."""
    if os.environ.get("TUN_TEST_NETNS") == "1":
        return False
    if not os.path.exists("/dev/net/tun") or os.geteuid() != 0:
        print("needs root and /dev/net/tun")
        return 77
    env = dict(os.environ, TUN_TEST_NETNS="1")
    return subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=env).returncode


if __name__ == "__main__":
    rc = in_own_namespace()
    if rc is not False:
        sys.exit(rc)
    unittest.main()
