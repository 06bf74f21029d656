#!/usr/bin/env python3
"""The shipped geo rule sets end to end: `corvane-helper render` of the
proxy template names files that exist, and a core run from the rendered
configuration (a SOCKS5 gateway, microsocks, in place of the prototype's
protocol) sends a connection to a Chinese address to "direct" and one to
another address through the gateway.

Runs inside a network namespace of its own, where both addresses sit on
the loopback interface, so nothing leaves the machine."""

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

HELPER = os.environ.get("CORVANE_HELPER_BIN", "corvane-helper")
STATE_TOOL = os.environ.get("CORVANE_STATE_TOOL", "helper_state_tool")
TEMPLATES = os.environ.get("CORVANE_TEMPLATES", "templates")
GEO_DIR = os.path.abspath(os.environ.get("CORVANE_GEO_DIR", "build/geo"))
CHINESE = "114.114.114.114"
OTHER = "8.8.8.8"


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def recv_exactly(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise AssertionError("connection closed after %d bytes" % len(out))
        out += chunk
    return out


class Echo:
    def __init__(self, host):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = conn.recv(4096)
                conn.sendall(data)


def socks5_echo(proxy_port, host, port, payload):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as s:
        s.sendall(b"\x05\x01\x00")
        if recv_exactly(s, 2) != b"\x05\x00":
            raise AssertionError("no SOCKS5 greeting")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big"))
        reply = recv_exactly(s, 10)
        if reply[:2] != b"\x05\x00":
            raise AssertionError("CONNECT refused: %r" % reply)
        s.sendall(payload)
        return recv_exactly(s, len(payload))


def wait_listening(port, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class GeoRoutingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="geo-routing-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def read(self, name):
        with open(os.path.join(self.tmp, name), errors="replace") as f:
            return f.read()

    def test_render_names_shipped_files_and_routes_by_them(self):
        work = os.path.join(self.tmp, "work")
        env = dict(os.environ, CORVANE_PIPE_DIR=os.path.join(self.tmp, "pipe"),
                   CORVANE_MACHINE_KEY_FILE=os.path.join(self.tmp, "machine.key"))
        env.pop("NOTIFY_SOCKET", None)
        # One stored gateway, sealed through the helper's own save.
        os.makedirs(work)
        with open(os.path.join(work, "state.json"), "w") as f:
            json.dump({"gateways": [{"tag": "gw", "address": "203.0.113.10", "port": 443, "password": "pw"}]}, f)
        subprocess.run([STATE_TOOL, work], check=True, timeout=30, env=env)
        rendered = subprocess.run([HELPER, "render", "-config", os.path.join(TEMPLATES, "proxy.json"),
                                   "-work-dir", work, "-geo-dir", GEO_DIR],
                                  capture_output=True, text=True, timeout=30, env=env)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        doc = json.loads(rendered.stdout)
        paths = [s["path"] for s in doc["route"]["rule_set"]]
        self.assertEqual([os.path.basename(p) for p in paths], ["geosite-cn.qlk", "geoip-cn.qlk"])
        for p in paths:
            self.assertTrue(os.path.isfile(p), p)

        gateway_log = open(os.path.join(self.tmp, "microsocks.log"), "wb")
        self.addCleanup(gateway_log.close)
        gateway_port = free_port()
        self.procs.append(subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(gateway_port)],
                                           stdout=gateway_log, stderr=gateway_log))
        self.assertTrue(wait_listening(gateway_port))
        mixed = free_port()
        for inbound in doc["inbounds"]:
            if inbound["tag"] == "mixed-in":
                inbound["listen_port"] = mixed
        # The gateway group and its members give way to one SOCKS5 gateway.
        doc["outbounds"] = [o for o in doc["outbounds"] if o["type"] in ("direct", "block")] + [
            {"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": gateway_port, "version": "5"}]
        # Nothing here resolves names; the servers only have to be buildable.
        doc["dns"]["servers"] = [{"type": "udp", "tag": s["tag"], "server": "127.0.0.1"}
                                 for s in doc["dns"]["servers"]]
        doc["log"] = {"level": "debug", "output": os.path.join(self.tmp, "core.log")}
        cfg = os.path.join(self.tmp, "core.json")
        with open(cfg, "w") as f:
            json.dump(doc, f)
        helper_log = open(os.path.join(self.tmp, "helper.log"), "wb")
        self.addCleanup(helper_log.close)
        self.procs.append(subprocess.Popen([HELPER, "run", "-socket", "\\\\.\\pipe\\corvane-geo", "-work-dir", work,
                                            "-static", "-config", cfg], stdout=helper_log, stderr=helper_log,
                                           env=env))
        self.assertTrue(wait_listening(mixed), self.read("helper.log"))

        chinese, other = Echo(CHINESE), Echo(OTHER)
        self.assertEqual(socks5_echo(mixed, CHINESE, chinese.port, b"direct"), b"direct")
        self.assertEqual(socks5_echo(mixed, OTHER, other.port, b"gateway"), b"gateway")
        core_log = self.read("core.log").splitlines()

        def carried_by(kind, host, port):
            return any("outbound/" + kind in line and "outbound connection to %s:%d" % (host, port) in line
                       for line in core_log)
        self.assertTrue(carried_by("direct", CHINESE, chinese.port), "\n".join(core_log[-40:]))
        self.assertFalse(carried_by("socks", CHINESE, chinese.port))
        self.assertTrue(carried_by("socks", OTHER, other.port), "\n".join(core_log[-40:]))
        self.assertFalse(carried_by("direct", OTHER, other.port))


def in_own_namespace():
    """Re-runs this script in a new network namespace with both test
    addresses on its loopback interface."""
    if os.environ.get("GEO_ROUTING_NETNS") == "1":
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", CHINESE + "/32", "dev", "lo"],
                    ["ip", "addr", "add", OTHER + "/32", "dev", "lo"]):
            subprocess.run(cmd, check=True)
        return False
    env = dict(os.environ, GEO_ROUTING_NETNS="1")
    return subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=env).returncode


if __name__ == "__main__":
    rc = in_own_namespace()
    if rc is not False:
        sys.exit(rc)
    unittest.main()
