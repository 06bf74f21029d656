#!/usr/bin/python3
"""The product's main road as a black box: the helper's control API receives
a Trojan gateway (our own core on loopback with a test CA), connects, and
the core rendered from the shipped proxy template (rules, rule sets,
sniffing, DNS with its servers pointed at loopback stand-ins) carries curl's
traffic through the gateway, sends a rule-set match direct, shows the
connection on its controller, and stops and starts again as the helper is
told."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import main_road  # noqa: E402
from control_api import channel, stubs  # noqa: E402
from dns_standins import DohDns, UdpDns  # noqa: E402
from helper_under_test import GEO_DIR, HELPER, TEMPLATES, missing_geo_files, run_tests  # noqa: E402
from peers import curl, free_port, socks5_connect  # noqa: E402

# A name the shipped geosite-cn set holds, so its traffic goes direct.
CN_DOMAIN = "baidu.com"

_api = stubs()
pb, pbg, dpbg, EMPTY = _api.pb, _api.pbg, _api.dpbg, _api.EMPTY


class MainRoadTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="main-road-")
        os.chmod(self.tmp, 0o755)
        self.started = []
        missing = missing_geo_files()
        if missing:
            self.skipTest("the shipped rule sets are not built in this tree: " + ", ".join(missing))
        self.page = main_road.WebPage()
        self.dns = UdpDns()
        self.gateway, self.gateway_port, self.ca_pem = main_road.start_gateway(HELPER, self.tmp)
        self.started.append(self.gateway)
        self.doh = DohDns(os.path.join(self.tmp, "gateway.crt"), os.path.join(self.tmp, "gateway.key"))
        self.mixed = free_port()
        self.controller = free_port()
        self.template = os.path.join(self.tmp, "proxy.json")
        self.write_template()

    def tearDown(self):
        for p in reversed(self.started):
            p.stop()
        if hasattr(self, "page"):
            self.page.stop()
            self.dns.stop()
        if hasattr(self, "doh"):
            self.doh.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_template(self):
        """The shipped template with its ports and DNS servers moved to
        loopback, and a controller to watch connections on."""
        with open(os.path.join(TEMPLATES, "proxy.json")) as f:
            t = json.load(f)
        t["inbounds"][0]["listen_port"] = self.mixed
        for server in t["dns"]["servers"]:
            server["server"] = "127.0.0.1"
            if server["type"] == "udp":
                server["server_port"] = self.dns.port
            else:  # the encrypted server reaches a stand-in through the gateway
                server["server_port"] = self.doh.port
                server["tls"] = {"enabled": True, "server_name": main_road.GATEWAY_NAME, "certificate": [self.ca_pem]}
        t.setdefault("experimental", {})["clash_api"] = {"external_controller": "127.0.0.1:%d" % self.controller}
        with open(self.template, "w") as f:
            json.dump(t, f)

    def start_helper(self):
        h = main_road.start_helper(HELPER, self.tmp, "helper", ["-config", self.template, "-geo-dir", GEO_DIR])
        self.started.append(h)
        h.wait_for("control socket ready at")
        self.channel = channel(h.socket)
        return h, pbg.TamrikControlStub(self.channel)

    def relayed(self):
        """Connections the gateway carried to the web page."""
        return self.gateway.log().count("[road] inbound connection to localhost:%d\n" % self.page.port)

    def relayed_reaches(self, count):
        """The gateway's count once it has reached `count` (its log line may
        follow the page's answer), or as it stands after 5 s."""
        deadline = time.monotonic() + 5
        while self.relayed() < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.relayed()

    def test_connect_carries_traffic_through_the_gateway(self):
        h, c = self.start_helper()
        failure = main_road.connect(h, main_road.pushed_gateway(self.gateway_port, self.ca_pem))
        if failure and "is not available in this build" in failure:
            self.skipTest("the shipped template needs a component this tree lacks: " + failure)
        self.assertIsNone(failure)
        h.wait_for("core running from %s" % self.template)
        self.assertTrue(c.GetSettings(EMPTY, timeout=10).core_running)

        url = "http://localhost:%d/road" % self.page.port
        out = curl("--socks5-hostname", "127.0.0.1:%d" % self.mixed, url)
        self.assertEqual(out.stdout, "hello from the main road\n", out.stderr)
        out = curl("-x", "http://127.0.0.1:%d" % self.mixed, "-p", url)
        self.assertEqual(out.stdout, "hello from the main road\n", out.stderr)
        self.assertEqual(self.relayed_reaches(2), 2, "both went through the gateway")

        # A name of the shipped geosite-cn set is resolved by the direct DNS
        # stand-in and reached without the gateway.
        out = curl("--socks5-hostname", "127.0.0.1:%d" % self.mixed, "http://%s:%d/cn" % (CN_DOMAIN, self.page.port))
        self.assertEqual(out.stdout, "hello from the main road\n", out.stderr)
        self.assertEqual(self.relayed(), 2, "the rule-set match went direct")
        self.assertGreater(self.dns.questions, 0)
        self.assertIn("/cn", self.page.requests)

        base = self.relayed()

        # The controller lists a connection while it is open.
        with self.subTest("controller"), socks5_connect(self.mixed, self.page.port, "localhost"):
            # The reply comes before the sniff, which waits for the client's
            # first bytes; the connection is listed once it is routed.
            deadline = time.monotonic() + 5
            while True:
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/connections" % self.controller, timeout=10) as r:
                        conns = json.load(r)["connections"]
                except urllib.error.HTTPError as e:
                    if e.code != 404:
                        raise
                    self.skipTest("the controller has no /connections in this tree")
                if any(x["metadata"].get("host") == "localhost" for x in conns) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertTrue(any(x["metadata"].get("host") == "localhost" for x in conns), conns)
        # It reaches the gateway a moment after it is listed (or closed), and
        # must before the core stops.
        self.assertEqual(self.relayed_reaches(base + 1), base + 1, "the controller step's connection")

        # Disconnect stops the core; a restarted helper with auto-connect
        # starts it again.
        dpbg.StartedServiceStub(self.channel).StopService(EMPTY, timeout=10)
        h.wait_for("core stopped")
        self.assertFalse(c.GetSettings(EMPTY, timeout=10).core_running)
        c.SetAutoConnect(pb.SetAutoConnectRequest(enabled=True), timeout=10)
        self.channel.close()
        self.assertEqual(h.stop(), 0)
        self.started.remove(h)

        h, c = self.start_helper()
        h.wait_for("core running from %s" % self.template)
        self.assertTrue(c.GetSettings(EMPTY, timeout=10).core_running)
        out = curl("--socks5-hostname", "127.0.0.1:%d" % self.mixed, url)
        self.assertEqual(out.stdout, "hello from the main road\n", out.stderr)
        self.assertEqual(self.relayed_reaches(base + 2), base + 2, "the controller step's connection and this one")
        self.channel.close()


if __name__ == "__main__":
    # A test skipped as a whole (a piece of the road missing) is reported to
    # CTest as skipped.
    run_tests()
