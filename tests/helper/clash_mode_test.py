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
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from tun_netns import FAR, NEAR, FarSide, reexec_in_own_netns, run  # noqa: E402

HELPER = os.environ.get("CORVANE_HELPER_BIN", "corvane-helper")
TEMPLATES = os.environ.get("CORVANE_TEMPLATES", os.path.join(ROOT, "templates"))
PROTO_DIR = os.environ.get("CORVANE_TAMRIK_PROTO_DIR", os.path.join(ROOT, "helper", "tkproto"))
CORE_DIR = os.environ.get("CORVANE_CORE_DIR", os.path.join(ROOT, "core"))
GEO_DIR = os.path.abspath(os.environ.get("CORVANE_GEO_DIR", os.path.join(ROOT, "build", "geo")))
GEO_FILES = ("geosite-cn.qlk", "geoip-cn.qlk")
WEB_PORT = 8080
# A name of the shipped geosite-cn set. The direct DNS server answers it
# with one far-side address, the DNS server behind the gateway (and the
# gateway's own resolver) with another, so an answer tells which one asked.
CN_DOMAIN = "baidu.com"
CN_DIRECT = "198.51.100.8"
CN_PROXIED = "198.51.100.7"
# A DNS server that does not exist: only the core's hijack answers it.
NOWHERE_DNS = "198.51.100.53"

# Answers with the address the request came from.
WEB = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), H)
print("ready", flush=True)
srv.serve_forever()
"""


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, text=True, timeout=20)


class ClashModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [f for f in GEO_FILES if not os.path.exists(os.path.join(GEO_DIR, f))]
        if missing:
            raise unittest.SkipTest("the shipped rule sets are not built in this tree: " + ", ".join(missing))
        import main_road
        cls.road = main_road
        cls.tmp = tempfile.mkdtemp(prefix="clash-mode-")
        os.chmod(cls.tmp, 0o755)
        cls.pb, cls.pbg = main_road.load_stubs(PROTO_DIR, cls.tmp)
        from grpc_tools import protoc
        if protoc.main(["protoc", "-I" + CORE_DIR, "-I/usr/include", "--python_out=" + cls.tmp,
                        "--grpc_python_out=" + cls.tmp,
                        os.path.join(CORE_DIR, "daemon", "started_service.proto")]) != 0:
            raise RuntimeError("cannot generate the daemon stubs")
        from daemon import started_service_pb2, started_service_pb2_grpc
        cls.dpb, cls.dpbg = started_service_pb2, started_service_pb2_grpc
        cls.far = FarSide()
        for address in (CN_DIRECT, CN_PROXIED):
            run(*cls.far.enter, "ip", "addr", "add", address + "/32", "dev", "veth-far")
        run("ip", "route", "add", "default", "via", FAR)
        web = cls.far.spawn(sys.executable, "-c", WEB, str(WEB_PORT), stdout=subprocess.PIPE, text=True)
        assert web.stdout.readline().strip() == "ready"
        web.stdout.close()
        cls.far.spawn("dnsmasq", "-k", "-R", "-h", "-C", "/dev/null", "--listen-address=" + FAR,
                      "--bind-interfaces", "--port=53", "--host-record=%s,%s" % (CN_DOMAIN, CN_DIRECT), "--pid-file=")
        cls.gateway, cls.gateway_port, cls.ca_pem = main_road.start_gateway(
            HELPER, cls.tmp, listen=FAR, prefix=cls.far.enter, hosts={CN_DOMAIN: CN_PROXIED})
        doh = cls.far.spawn(sys.executable, os.path.join(ROOT, "tests", "support", "dns_standins.py"),
                            "--listen", FAR, "--cert", os.path.join(cls.tmp, "gateway.crt"),
                            "--key", os.path.join(cls.tmp, "gateway.key"), "--answer", CN_PROXIED,
                            stdout=subprocess.PIPE, text=True)
        ready = doh.stdout.readline().split()
        doh.stdout.close()
        assert ready[:1] == ["ready"], ready
        cls.doh_port = int(ready[1])

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "gateway"):
            cls.gateway.stop()
        if hasattr(cls, "far"):
            cls.far.close()
            run("ip", "route", "del", "default", check=False)
        if hasattr(cls, "tmp"):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def template(self, name):
        """The shipped template with its DNS servers moved to the far side."""
        with open(os.path.join(TEMPLATES, name + ".json")) as f:
            t = json.load(f)
        for server in t["dns"]["servers"]:
            server["server"] = FAR
            if server["type"] == "udp":
                server["server_port"] = 53
            else:  # the encrypted one, reached through the gateway
                server["server_port"] = self.doh_port
                server["tls"] = {"enabled": True, "server_name": self.road.GATEWAY_NAME,
                                 "certificate": [self.ca_pem]}
        path = os.path.join(self.tmp, name + ".json")
        with open(path, "w") as f:
            json.dump(t, f)
        return path

    def connected_helper(self, name, flag):
        import grpc
        path = self.template(name)
        helper = self.road.Process(HELPER, self.tmp, "helper-" + name, [flag, path, "-geo-dir", GEO_DIR])
        self.addCleanup(helper.stop)
        helper.wait_for("control socket ready at")
        failure = self.road.connect(self.pb, self.pbg, helper,
                                    self.road.pushed_gateway(self.pb, self.gateway_port, self.ca_pem, FAR))
        if failure and "is not available in this build" in failure:
            self.skipTest("the shipped template needs a component this tree lacks: " + failure)
        self.assertIsNone(failure, helper.log())
        helper.wait_for("core running from %s" % path)
        channel = grpc.insecure_channel("unix://" + helper.socket, options=[("grpc.use_local_subchannel_pool", 1)])
        self.addCleanup(channel.close)
        return helper, self.dpbg.StartedServiceStub(channel)

    def switch(self, core, mode, shown):
        """SetClashMode as the desktop sends it; the core shows the mode in
        its own spelling."""
        core.SetClashMode(self.dpb.ClashMode(mode=mode), timeout=10)
        from google.protobuf import empty_pb2
        status = core.GetClashModeStatus(empty_pb2.Empty(), timeout=10)
        self.assertEqual(status.currentMode, shown, status)
        self.mode = shown

    def check_modes(self, helper, fetch):
        """`fetch` (destination) -> (page's answer, the target the gateway
        logs for it). Rule sends both destinations direct, Global through
        the gateway."""
        destinations = ("private address", "China domain")
        for mode, shown, through_gateway in (("global", "Global", True), ("rule", "Rule", False)):
            self.switch(self.core, mode, shown)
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
        helper, self.core = self.connected_helper("proxy", "-config")
        with open(os.path.join(self.tmp, "proxy.json")) as f:
            port = json.load(f)["inbounds"][0]["listen_port"]
        proxy = "127.0.0.1:%d" % self.road.listening_port(helper, port)

        def fetch(destination):
            host = FAR if destination == "private address" else CN_DOMAIN
            got = curl("--socks5-hostname", proxy, "http://%s:%d/" % (host, WEB_PORT))
            return got.stdout or got.stderr, "%s:%d" % (host, WEB_PORT)

        self.check_modes(helper, fetch)

    def test_tun_template(self):
        helper, self.core = self.connected_helper("tun", "-config-tun")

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

        self.check_modes(helper, fetch)


if __name__ == "__main__":
    rc = reexec_in_own_netns("CLASH_MODE_TEST_NETNS")
    if rc is not False:
        sys.exit(rc)
    result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    whole = [t for t, _ in result.skipped if not isinstance(t, unittest.case._SubTest)]
    sys.exit(1 if not result.wasSuccessful() else 77 if whole else 0)
