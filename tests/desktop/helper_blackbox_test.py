#!/usr/bin/env python3
"""The desktop's VPN commands against the real corvane-helper, through the
program's headless command entry (tamrik-desktop-commands): gateways pushed
to a SOCKS5 gateway on loopback (microsocks), connect, the status view,
traffic through the local proxy port, mode and routing switches, disconnect,
and the helper stopped.

Usage: helper_blackbox_test.py TAMRIK_DESKTOP_COMMANDS CORVANE_HELPER"""

import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from helper_under_test import Helper, helper_env, pipe_path  # noqa: E402
from peers import (EchoServer, Microsocks, free_port, recv_exactly, socks5_connect,  # noqa: E402
                   write_socks_gateway_template)

COMMANDS = sys.argv.pop(1) if len(sys.argv) > 2 else os.environ.get("TAMRIK_COMMANDS_BIN")
HELPER = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("CORVANE_HELPER_BIN")
# The pipe the desktop's client looks for by default.
PIPE_NAME = "corvane-helper"
PIPE = pipe_path(PIPE_NAME)


class Harness:
    """One tamrik-desktop-commands process: calls in, replies out by id."""

    def __init__(self, binary, env, err_path):
        self.err_path = err_path
        self.err = open(err_path, "w")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, env=env, text=True, bufsize=1)
        self.next_id = 0

    def call(self, cmd, args=None, timeout=40):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("the harness ended: " + self.stderr())
            reply = json.loads(line)
            if reply.get("id") == self.next_id:
                return reply
        raise AssertionError("no reply to " + cmd)

    def raw(self, cmd, args=None):
        """The reply's value as the JSON text the page would get."""
        reply = self.call(cmd, args)
        return json.dumps(reply["value"] if reply["ok"] else reply["error"], separators=(",", ":"),
                          ensure_ascii=False)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.err.close()


class FakeService:
    """The subscription service on loopback over HTTPS, with a certificate
    of a test CA made here: registration, client configuration, gateways
    and sign-out, every request recorded."""

    def __init__(self, tmp, config, gateways):
        self.ca = os.path.join(tmp, "ca.pem")
        key, cert, csr, ext = (os.path.join(tmp, n) for n in ("srv.key", "srv.pem", "srv.csr", "srv.ext"))
        ca_key = os.path.join(tmp, "ca.key")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-keyout", ca_key, "-out", self.ca, "-subj", "/CN=bb-ca"], **quiet)
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", csr, "-subj", "/CN=localhost"], **quiet)
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        subprocess.run(["openssl", "x509", "-req", "-days", "2", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
                        "-CAcreateserial", "-out", cert, "-extfile", ext], **quiet)
        self.requests, self.tokens = [], []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length).decode()
                bearer = (self.headers.get("authorization") or "")[len("Bearer "):]
                service.requests.append((self.command, self.path, bearer, body))
                status, data = 200, None
                if self.path in ("/api/register", "/api/activate"):
                    token = "bb-token-%d" % (len(service.tokens) + 1)
                    service.tokens.append(token)
                    data = {"token": token}
                elif self.path == "/api/client-config":
                    data = config
                elif bearer not in service.tokens:
                    status, data = 401, None
                elif self.path == "/api/gateways":
                    data = gateways
                reply = json.dumps({"code": 0, "msg": "", "data": data}).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.address = "https://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


def status_text(**fields):
    view = {"connected": False, "version": None, "coreRunning": False, "autoConnect": False, "mode": "",
            "tunAvailable": False, "systemProxy": False, "selected": "", "gatewayTags": [],
            "gatewayRefused": False, "gatewayUnreachable": "", "helperState": "ready", "helperError": None}
    view.update(fields)
    return json.dumps(view, separators=(",", ":"), ensure_ascii=False)


class HelperTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tamrik-helper-bb-")
        self.env = helper_env(self.tmp, {"LANGUAGE": "en", "LANG": "C.UTF-8",
                                         # No session bus: the helper must never change the
                                         # desktop's real proxy settings from a test.
                                         "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp, "no-bus")})
        self.env.pop("TAMRIK_HELPER_SOCKET", None)
        self.echo = EchoServer(idle=20)
        self.gateway = Microsocks(self.tmp, "pw-one")
        self.gw_port = self.gateway.port
        # The gateway as the page pushes it.
        self.gateways = [{"tag": "de-1", "address": "127.0.0.1", "port": self.gw_port, "password": "pw-one",
                          "sni": "", "line": "Germany", "outbound_patch": ""}]
        self.mixed = free_port()
        self.template = os.path.join(self.tmp, "proxy.json")
        write_socks_gateway_template(self.template, self.mixed)
        self.helper = None
        self.harness = None

    def tearDown(self):
        if self.harness:
            self.harness.close()
        self.stop_helper()
        self.gateway.stop()
        self.echo.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_helper(self):
        self.helper = Helper(self.tmp, "-config", self.template, name=PIPE_NAME, env=self.env, binary=HELPER)

    def stop_helper(self):
        if self.helper:
            self.helper.stop(check=False)

    def test_connect_status_traffic_switches_and_disconnect(self):
        self.start_helper()
        h = self.harness = Harness(COMMANDS, self.env, os.path.join(self.tmp, "harness.err"))
        self.assertEqual(h.raw("vpn_get_status"), status_text(mode="proxy"))

        gateways = self.gateways
        self.assertEqual(h.raw("vpn_set_gateways", {"gateways": gateways, "selected": None, "connect": False}),
                         "null")
        self.assertEqual(h.raw("vpn_get_status"), status_text(mode="proxy", gatewayTags=["de-1"]))
        self.assertEqual(h.raw("vpn_set_gateways", {"gateways": [], "connect": False}), '"no gateways given"')
        self.assertEqual(h.raw("vpn_set_gateways", {"gateways": gateways, "selected": "Germany", "connect": True}),
                         "null")
        self.assertEqual(h.raw("vpn_get_status"),
                         status_text(connected=True, coreRunning=True, mode="proxy", selected="Germany",
                                     gatewayTags=["de-1"]))

        # Traffic through the local port, one connection held open.
        first = h.call("vpn_get_traffic")["value"]
        conn = socks5_connect(self.mixed, self.echo.port)
        try:
            payload = os.urandom(64 * 1024)
            conn.sendall(payload)
            self.assertEqual(recv_exactly(conn, len(payload)), payload)
            time.sleep(1.2)  # the tracker's totals move with its interval
            view = h.call("vpn_get_traffic")["value"]
            self.assertEqual(list(view), ["up", "down", "upTotal", "downTotal", "connections"])
            self.assertGreaterEqual(view["upTotal"], len(payload), view)
            self.assertGreaterEqual(view["downTotal"], len(payload), view)
            self.assertGreater(view["up"], 0, (first, view))
            open_ones = [c for c in view["connections"] if c["host"] == "127.0.0.1:%d" % self.echo.port]
            self.assertEqual(len(open_ones), 1, view["connections"])
            entry = open_ones[0]
            self.assertEqual(list(entry), ["id", "host", "network", "upload", "download", "chains", "proxied", "rule"])
            self.assertEqual((entry["network"], entry["proxied"]), ("tcp", True))
            self.assertGreaterEqual(entry["upload"], len(payload))
        finally:
            conn.close()

        self.assertEqual(h.raw("vpn_set_proxy_mode", {"mode": "global"}), "null")
        self.assertEqual(h.raw("vpn_select_gateway", {"tag": "Germany"}), "null")
        self.assertEqual(h.raw("vpn_select_gateway", {"tag": "nope"}), '"outbound not found in selector: nope"')
        self.assertEqual(h.raw("vpn_set_system_proxy", {"enabled": False}), "null")
        self.assertTrue(h.raw("vpn_set_system_proxy", {"enabled": True}).startswith('"session bus unreachable: '))
        self.assertEqual(h.raw("vpn_set_mode", {"mode": "tun"}),
                         '"tun mode is unavailable: the helper was started without -config-tun"')
        self.assertEqual(h.raw("vpn_set_mode", {"mode": "proxy"}), "null")
        self.assertEqual(h.raw("vpn_set_auto_connect", {"enabled": True}), "null")
        # Latency probing may be missing from the helper build; then its
        # own text comes back unchanged.
        latency = h.call("vpn_measure_latency")
        if latency["ok"]:
            self.assertTrue(all(list(e) == ["tag", "delayMs"] for e in latency["value"]), latency)
        else:
            self.assertEqual(latency["error"], "gateway latency measurement is not available in this build")

        self.assertEqual(h.raw("vpn_disconnect"), "null")
        self.assertEqual(h.raw("vpn_get_status"),
                         status_text(mode="proxy", autoConnect=True, selected="Germany", gatewayTags=["de-1"]))
        with self.assertRaises(OSError):
            socks5_connect(self.mixed, self.echo.port).close()
        self.assertEqual(h.raw("vpn_set_proxy_mode", {"mode": "rule"}), '"invalid argument"')
        self.assertEqual(h.raw("uninstall_app"), '"uninstall from Settings → Apps on this platform"')
        self.assertEqual(h.raw("platform"), '"windows"', "still running after a refused uninstall")
        self.assertNotIn("helper unavailable", h.stderr())

    @unittest.skipUnless(os.environ.get("TAMRIK_TEST_CA_HOOK") == "1", "needs the test CA hook")
    def test_service_gateways_pushed_and_sign_out(self):
        gateways = self.gateways
        service = FakeService(self.tmp, None, gateways)
        try:
            appdata = os.path.join(self.tmp, "appdata")
            os.makedirs(os.path.join(appdata, "Corvane"))
            # The kept configuration points the client at the fake alone.
            with open(os.path.join(appdata, "Corvane", "client-config.json"), "w") as f:
                json.dump({"api_endpoints": [service.address]}, f)
            env = dict(self.env, APPDATA=appdata, TAMRIK_TEST_CA_FILE=service.ca,
                       CORVANE_USER_KEY_FILE=os.path.join(self.tmp, "user.key"))
            self.start_helper()
            h = self.harness = Harness(COMMANDS, env, os.path.join(self.tmp, "harness.err"))
            # The fake answers null data: not accepted, the kept copy comes back.
            self.assertEqual(h.raw("get_client_config"), json.dumps({"api_endpoints": [service.address]},
                                                                      separators=(",", ":")))
            reply = h.call("fetch_gateways")
            self.assertTrue(reply["ok"], reply)
            fetched = reply["value"]["data"]
            self.assertEqual(fetched, gateways)
            self.assertEqual(h.raw("vpn_set_gateways", {"gateways": fetched, "selected": None, "connect": False}),
                             "null")
            self.assertEqual(h.raw("vpn_set_gateways", {"gateways": fetched, "selected": "Germany",
                                                        "connect": True}), "null")
            self.assertEqual(json.loads(h.raw("vpn_get_status"))["connected"], True)
            self.assertEqual(h.raw("vpn_disconnect"), "null")
            account = os.path.join(appdata, "Corvane", "account.json")
            self.assertTrue(os.path.exists(account))
            self.assertEqual(h.raw("sign_out"), "null")
            self.assertFalse(os.path.exists(account))
            self.assertEqual([r[:2] for r in service.requests if r[1] != "/api/client-config"],
                             [("POST", "/api/register"), ("GET", "/api/gateways"), ("POST", "/api/signout")])
            h.close()
            self.stop_helper()
            logs = h.stderr() + self.helper.log()
            for secret in service.tokens + ["pw-one"]:
                self.assertNotIn(secret, logs)
        finally:
            service.stop()

    def test_helper_stopped(self):
        # A copy of the entry beside a helper executable: the service is
        # looked at (no systemd here: not running) and the pipe is gone.
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        entry = os.path.join(bindir, "tamrik-desktop-commands")
        shutil.copy(COMMANDS, entry)
        with open(os.path.join(bindir, "corvane-helper"), "w") as f:
            f.write("")
        self.start_helper()
        h = self.harness = Harness(entry, self.env, os.path.join(self.tmp, "harness.err"))
        self.assertEqual(h.raw("install_location"), '{"inApplications":true,"helperInstalled":true}')
        self.assertEqual(json.loads(h.raw("vpn_get_status"))["helperState"], "ready")
        self.stop_helper()
        self.assertEqual(h.raw("vpn_get_status"),
                         status_text(helperState="notRunning", helperError="The background service isn't running"))
        self.assertEqual(h.raw("vpn_get_traffic"), '{"up":0,"down":0,"upTotal":0,"downTotal":0,"connections":[]}')
        self.assertEqual(h.raw("vpn_disconnect"), '"The background service isn\'t running"')
        h.call("set_language", {"lang": "zh-Hans"})
        self.assertEqual(json.loads(h.raw("vpn_connect")), "后台服务未运行")
        lines = [l for l in h.stderr().splitlines() if l.startswith("helper unavailable")]
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(lines[0], "helper unavailable (NotRunning): connect %s: No such file or directory" % PIPE)
        h.close()

        # The original entry has no helper beside it: not installed.
        h = self.harness = Harness(COMMANDS, self.env, os.path.join(self.tmp, "harness2.err"))
        self.assertEqual(json.loads(h.raw("vpn_get_status"))["helperState"], "notInstalled")
        # With the override naming the missing socket only the pipe counts.
        h.close()
        env = dict(self.env, TAMRIK_HELPER_SOCKET=PIPE)
        h = self.harness = Harness(COMMANDS, env, os.path.join(self.tmp, "harness3.err"))
        self.assertEqual(json.loads(h.raw("vpn_get_status"))["helperState"], "notRunning")


if __name__ == "__main__":
    unittest.main()
