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
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from helper_under_test import GEO_DIR, HELPER, STATE_TOOL, TEMPLATES, Helper, helper_env  # noqa: E402
from peers import EchoServer, Microsocks, free_port, socks5_echo, wait_listening  # noqa: E402
from tun_netns import reexec_in_own_netns, run  # noqa: E402

CHINESE = "114.114.114.114"
OTHER = "8.8.8.8"


class GeoRoutingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="geo-routing-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def read(self, name):
        with open(os.path.join(self.tmp, name), errors="replace") as f:
            return f.read()

    def test_render_names_shipped_files_and_routes_by_them(self):
        work = os.path.join(self.tmp, "work")
        env = helper_env(self.tmp)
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

        gateway = Microsocks(self.tmp, listen_seconds=20)
        self.addCleanup(gateway.stop)
        gateway_port = gateway.port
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
        helper = Helper(self.tmp, "-static", "-config", cfg, name="corvane-geo", work=work, wait=False)
        self.addCleanup(helper.stop, timeout=10, check=False)
        self.assertTrue(wait_listening(mixed, 20), helper.log())

        chinese, other = EchoServer(CHINESE), EchoServer(OTHER)
        self.assertEqual(socks5_echo(mixed, chinese.port, b"direct", CHINESE), b"direct")
        self.assertEqual(socks5_echo(mixed, other.port, b"gateway", OTHER), b"gateway")
        core_log = self.read("core.log").splitlines()

        def carried_by(kind, host, port):
            return any("outbound/" + kind in line and "outbound connection to %s:%d" % (host, port) in line
                       for line in core_log)
        self.assertTrue(carried_by("direct", CHINESE, chinese.port), "\n".join(core_log[-40:]))
        self.assertFalse(carried_by("socks", CHINESE, chinese.port))
        self.assertTrue(carried_by("socks", OTHER, other.port), "\n".join(core_log[-40:]))
        self.assertFalse(carried_by("direct", OTHER, other.port))


if __name__ == "__main__":
    # Both test addresses on the loopback interface of a namespace of its own.
    rc = reexec_in_own_netns("GEO_ROUTING_NETNS", tun=False)
    if rc is not False:
        sys.exit(rc)
    for address in (CHINESE, OTHER):
        run("ip", "addr", "add", address + "/32", "dev", "lo")
    unittest.main()
