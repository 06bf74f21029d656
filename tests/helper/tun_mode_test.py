#!/usr/bin/python3
"""The helper's TUN mode end to end, in network namespaces of the test's own.
The helper runs the shipped TUN template in the first namespace; a second
one behind a veth holds a Trojan gateway (our own core), a web page on a
public-looking address and on the private veth address, and the DNS
stand-ins the template's servers are pointed at. The gateway is pushed and
connected through the control API. Traffic of the first namespace must go
through the gateway, DNS queries to any server must be answered by the
core, private addresses must go direct, and after stop nothing of the core
may be left."""

import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from far_road import DIRECT_DNS_PORT, far_template, start_direct_dns, start_doh, start_web  # noqa: E402
from helper_under_test import GEO_DIR, HELPER, TEMPLATES, missing_geo_files  # noqa: E402
from peers import curl  # noqa: E402
from tun_netns import FAR, NEAR, NEAR_DEV, FarSide, leftovers, run, run_tests_in_own_netns  # noqa: E402

# A public-looking address of the far side, and a DNS server that does not
# exist: only the core's hijack can answer it.
PUBLIC = "198.51.100.7"
NOWHERE_DNS = "198.51.100.53"
WEB_PORT = 8080


def device_packets(device):
    """Packets the device has carried either way (this namespace's view)."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, counters = line.partition(":")
            if name.strip() == device:
                fields = counters.split()
                return int(fields[1]) + int(fields[9])
    raise AssertionError("no device " + device)


class TunModeTest(unittest.TestCase):
    def setUp(self):
        missing = missing_geo_files()
        if missing:
            self.skipTest("the shipped rule sets are not built in this tree: " + ", ".join(missing))
        import main_road
        self.road = main_road
        self.tmp = tempfile.mkdtemp(prefix="tun-mode-")
        os.chmod(self.tmp, 0o755)
        self.started = []
        self.far = FarSide()
        run(*self.far.enter, "ip", "addr", "add", PUBLIC + "/32", "dev", "veth-far")
        # The machine's default route, which the core's own sockets follow.
        run("ip", "route", "add", "default", "via", FAR)
        start_web(self.far, WEB_PORT)
        start_direct_dns(self.far, FAR, ["direct.test," + FAR])
        self.gateway, self.gateway_port, self.ca_pem = main_road.start_gateway(
            HELPER, self.tmp, listen=FAR, prefix=self.far.enter)
        self.started.append(self.gateway)
        self.doh_port = start_doh(self.far, FAR, self.tmp, PUBLIC)
        self.template = os.path.join(self.tmp, "tun.json")
        # The shipped template with its DNS servers moved to the far side.
        t = far_template(os.path.join(TEMPLATES, "tun.json"), self.template, FAR, self.doh_port, self.ca_pem,
                         main_road.GATEWAY_NAME, log_level="debug")
        self.device = t["inbounds"][0]["interface_name"]

    def tearDown(self):
        for p in reversed(self.started):
            p.stop()
        if hasattr(self, "far"):
            self.far.close()
            run("ip", "route", "del", "default", check=False)
        if hasattr(self, "tmp"):
            shutil.rmtree(self.tmp, ignore_errors=True)

    def relayed(self, target):
        return self.gateway.log().count("inbound connection to %s\n" % target)

    def test_tun_mode_through_the_gateway(self):
        helper = self.road.start_helper(HELPER, self.tmp, "helper", ["-config-tun", self.template, "-geo-dir", GEO_DIR])
        self.started.append(helper)
        helper.wait_for("control socket ready at")
        failure = self.road.connect(helper, self.road.pushed_gateway(self.gateway_port, self.ca_pem, FAR))
        if failure and "is not available in this build" in failure:
            self.skipTest("the shipped template needs a component this tree lacks: " + failure)
        self.assertIsNone(failure, helper.log())
        helper.wait_for("core running from %s (tun mode)" % self.template)

        with self.subTest("public address through the gateway"):
            got = curl("http://%s:%d/" % (PUBLIC, WEB_PORT))
            self.assertEqual(got.stdout, PUBLIC, got.stderr + helper.log())
            self.assertEqual(self.relayed("%s:%d" % (PUBLIC, WEB_PORT)), 1, self.gateway.log())

        with self.subTest("private address direct"):
            got = curl("http://%s:%d/" % (FAR, WEB_PORT))
            self.assertEqual(got.stdout, NEAR, got.stderr + helper.log())
            self.assertEqual(self.relayed("%s:%d" % (FAR, WEB_PORT)), 0, self.gateway.log())

        with self.subTest("ping a private address direct"):
            # The relay's socket leaves through the detected interface, as
            # the dialer's do: replies arrive, and once ping has ended the
            # device goes quiet instead of carrying the relay's own echoes
            # round and round.
            got = run("ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", FAR, check=False)
            self.assertIn(" 3 received,", got.stdout, got.stdout + got.stderr + helper.log())
            before = device_packets(self.device)
            time.sleep(1)
            self.assertLess(device_packets(self.device) - before, 50)

        with self.subTest("DNS hijacked"):
            # A server that does not exist: the core answers through its
            # encrypted server behind the gateway.
            dig = run("dig", "+short", "+time=3", "+tries=2", "@" + NOWHERE_DNS, "anything.test", check=False)
            self.assertEqual(dig.stdout.strip(), PUBLIC, dig.stderr + helper.log())
            self.assertGreater(self.relayed("%s:%d" % (FAR, self.doh_port)), 0, self.gateway.log())
            # The strict route's filters refuse a query that goes past the TUN.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, NEAR_DEV.encode())
                with self.assertRaises(PermissionError):
                    s.sendto(b"query", (FAR, DIRECT_DNS_PORT))

        self.assertEqual(helper.stop(), 0)
        self.started.remove(helper)
        self.assertEqual(leftovers(self.device), [])


if __name__ == "__main__":
    run_tests_in_own_netns("TUN_MODE_TEST_NETNS")
