#!/usr/bin/python3
"""The desktop's Smart/Global switch end to end, for both shipped templates.
The helper runs the template in a network namespace of the test's own and
gets a Trojan gateway (our own core) pushed and connected through the
control API; a second namespace behind a veth holds the gateway, a web page
that answers with the address it was reached from, and the DNS stand-ins the
template's servers are pointed at. The mode is switched as the desktop does
it, with SetClashMode "rule" or "global": in Rule mode a private address and
a China domain go direct, in Global mode both go through the gateway, and
so do the China domain's DNS questions."""

import json
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from control_api import channel, stubs  # noqa: E402
from far_road import far_template, start_direct_dns, start_doh, start_web  # noqa: E402
from helper_under_test import GEO_DIR, HELPER, TEMPLATES, missing_geo_files  # noqa: E402
from peers import curl  # noqa: E402
from tun_netns import FAR, NEAR, FarSide, run, run_tests_in_own_netns  # noqa: E402

WEB_PORT = 8080
# A name of the shipped geosite-cn set. The direct DNS server answers it
# with one far-side address, the DNS server behind the gateway (and the
# gateway's own resolver) with another, so an answer tells which one asked.
CN_DOMAIN = "baidu.com"
CN_DIRECT = "198.51.100.8"
CN_PROXIED = "198.51.100.7"
# A DNS server that does not exist: only the core's hijack answers it.
NOWHERE_DNS = "198.51.100.53"


class ClashModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_geo_files()
        if missing:
            raise unittest.SkipTest("the shipped rule sets are not built in this tree: " + ", ".join(missing))
        import main_road
        cls.road = main_road
        cls.tmp = tempfile.mkdtemp(prefix="clash-mode-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        os.chmod(cls.tmp, 0o755)
        cls.api = stubs()
        cls.far = FarSide()
        cls.addClassCleanup(cls.far.close)
        for address in (CN_DIRECT, CN_PROXIED):
            run(*cls.far.enter, "ip", "addr", "add", address + "/32", "dev", "veth-far")
        run("ip", "route", "add", "default", "via", FAR)
        cls.addClassCleanup(run, "ip", "route", "del", "default", check=False)
        start_web(cls.far, WEB_PORT)
        start_direct_dns(cls.far, FAR, ["%s,%s" % (CN_DOMAIN, CN_DIRECT)])
        cls.gateway, cls.gateway_port, cls.ca_pem = main_road.start_gateway(
            HELPER, cls.tmp, listen=FAR, prefix=cls.far.enter, hosts={CN_DOMAIN: CN_PROXIED})
        cls.addClassCleanup(cls.gateway.stop)
        cls.doh_port = start_doh(cls.far, FAR, cls.tmp, CN_PROXIED)

    def connected_helper(self, name, flag):
        path = os.path.join(self.tmp, name + ".json")
        far_template(os.path.join(TEMPLATES, name + ".json"), path, FAR, self.doh_port, self.ca_pem,
                     self.road.GATEWAY_NAME)
        helper = self.road.start_helper(HELPER, self.tmp, "helper-" + name, [flag, path, "-geo-dir", GEO_DIR])
        self.addCleanup(helper.stop)
        helper.wait_for("control socket ready at")
        failure = self.road.connect(helper, self.road.pushed_gateway(self.gateway_port, self.ca_pem, FAR))
        if failure and "is not available in this build" in failure:
            self.skipTest("the shipped template needs a component this tree lacks: " + failure)
        self.assertIsNone(failure, helper.log())
        helper.wait_for("core running from %s" % path)
        ch = channel(helper.socket)
        self.addCleanup(ch.close)
        return helper, self.api.dpbg.StartedServiceStub(ch)

    def switch(self, core, mode, shown):
        """SetClashMode as the desktop sends it; the core shows the mode in
        its own spelling."""
        core.SetClashMode(self.api.dpb.ClashMode(mode=mode), timeout=10)
        status = core.GetClashModeStatus(self.api.EMPTY, timeout=10)
        self.assertEqual(status.currentMode, shown, status)
        self.mode = shown

    def check_modes(self, helper, core, fetch):
        """`fetch` (destination) -> (page's answer, the target the gateway
        logs for it). Rule sends both destinations direct, Global through
        the gateway."""
        destinations = ("private address", "China domain")
        for mode, shown, through_gateway in (("global", "Global", True), ("rule", "Rule", False)):
            self.switch(core, mode, shown)
            for destination in destinations:
                with self.subTest(mode=mode, destination=destination):
                    before = self.gateway.log()
                    got, target = fetch(destination)
                    line = self.road.relay_line(target)
                    carried = self.gateway.log().count(line) - before.count(line)
                    if through_gateway:
                        self.assertNotEqual(got, NEAR, "went direct\n" + helper.log())
                        self.assertEqual(carried, 1, self.gateway.log())
                    else:
                        self.assertEqual(got, NEAR, "did not go direct\n" + helper.log())
                        self.assertEqual(carried, 0, self.gateway.log())

    def test_proxy_template(self):
        helper, core = self.connected_helper("proxy", "-config")
        with open(os.path.join(self.tmp, "proxy.json")) as f:
            port = json.load(f)["inbounds"][0]["listen_port"]
        proxy = "127.0.0.1:%d" % self.road.listening_port(helper, port)

        def fetch(destination):
            host = FAR if destination == "private address" else CN_DOMAIN
            got = curl("--socks5-hostname", proxy, "http://%s:%d/" % (host, WEB_PORT))
            return got.stdout or got.stderr, "%s:%d" % (host, WEB_PORT)

        self.check_modes(helper, core, fetch)

    def test_tun_template(self):
        helper, core = self.connected_helper("tun", "-config-tun")

        def fetch(destination):
            if destination == "private address":
                got = curl("http://%s:%d/" % (FAR, WEB_PORT))
                return got.stdout or got.stderr, "%s:%d" % (FAR, WEB_PORT)
            # The hijacked question goes to the direct server in Rule mode
            # and to the one behind the gateway in Global mode.
            dig = run("dig", "+short", "+time=3", "+tries=2", "@" + NOWHERE_DNS, CN_DOMAIN, check=False)
            address = dig.stdout.strip()
            self.assertEqual(address, CN_PROXIED if self.mode == "Global" else CN_DIRECT, dig.stderr)
            got = curl("--resolve", "%s:%d:%s" % (CN_DOMAIN, WEB_PORT, address),
                       "http://%s:%d/" % (CN_DOMAIN, WEB_PORT))
            return got.stdout or got.stderr, "%s:%d" % (address, WEB_PORT)

        self.check_modes(helper, core, fetch)


if __name__ == "__main__":
    run_tests_in_own_netns("CLASH_MODE_TEST_NETNS")
