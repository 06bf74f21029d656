#!/usr/bin/env python3
"""Black-box tests of `corvane-helper ctl` against a running helper: every
subcommand's output and exit code, its usage errors, and the helper absent
or refusing."""

import http.server
import json
import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from helper_under_test import HELPER, TIME_SCALE  # noqa: E402
from peers import free_port, write_socks_gateway_template  # noqa: E402
from service_blackbox_test import PIPE, ServiceTest  # noqa: E402

PREFIX = "corvane-helper: "
# How long one client run may take. A sanitized client spends seconds of
# its run starting and exiting (up to 14 s under the address sanitizer on a
# loaded machine), so this stretches by the sanitizer time scale.
CLIENT_TIMEOUT = 30 * TIME_SCALE


class NoContent(http.server.BaseHTTPRequestHandler):
    """Answers every HEAD with 204 and counts the requests."""
    count = 0

    def do_HEAD(self):
        NoContent.count += 1
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


class CtlTest(ServiceTest):
    def setUp(self):
        super().setUp()
        self.web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoContent)
        threading.Thread(target=self.web.serve_forever, daemon=True).start()

    def tearDown(self):
        self.web.shutdown()
        self.web.server_close()
        super().tearDown()

    def ctl(self, h, *args):
        env = dict(os.environ, CORVANE_PIPE_DIR=h.pipe_dir if h else os.path.join(self.tmp, "none"))
        p = subprocess.run([HELPER, "ctl", "-socket", PIPE, *args], capture_output=True, text=True, env=env,
                           timeout=CLIENT_TIMEOUT)
        return p.returncode, p.stdout, p.stderr

    def start_groups(self):
        """A static core with two direct outbounds, a selector over them and a
        URL-test group whose test URL is the loopback web server."""
        cfg = os.path.join(self.tmp, "core.json")
        url = "http://127.0.0.1:%d/generate_204" % self.web.server_address[1]
        with open(cfg, "w") as f:
            json.dump({"log": {"level": "info"},
                       "outbounds": [{"type": "selector", "tag": "sel", "outbounds": ["a", "b"]},
                                     {"type": "urltest", "tag": "auto", "outbounds": ["a", "b"], "url": url},
                                     {"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"}],
                       "experimental": {"clash_api": {"external_controller": "127.0.0.1:%d" % free_port()},
                                        "cache_file": {"enabled": True}}}, f)
        h = self.start("-static", "-config", cfg)
        h.wait_for("core running from %s" % cfg)
        return h

    def test_usage_errors(self):
        cases = [
            ([], "usage: corvane-helper ctl [-socket path] <status|groups|connections|latency|select|urltest|proxy|"
                 "clash-mode|set-gateways|connect|mode|autoconnect|reload|stop> [args]\n"),
            (["Status"], "unknown ctl command: Status\n"),
            (["mode", "TUN"], "usage: ctl mode <proxy|tun>\n"),
            (["mode"], "usage: ctl mode <proxy|tun>\n"),
            (["proxy", "yes"], "usage: ctl proxy <on|off>\n"),
            (["select", "a"], "usage: ctl select <groupTag> <outboundTag>\n"),
            (["clash-mode"], "usage: ctl clash-mode <rule|global>\n"),
            (["autoconnect", "On"], "usage: ctl autoconnect <on|off>\n"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                code, out, err = self.ctl(None, *args)
                self.assertEqual((code, out, err), (1, "", PREFIX + want))
        code, _, err = self.ctl(None, "set-gateways")
        self.assertEqual(code, 1)
        lines = err.splitlines()
        self.assertEqual(lines[0], PREFIX + "usage: ctl set-gateways <gateways.json> [selected]")
        self.assertTrue(lines[1].startswith("  gateways.json: [{"), lines)
        sample = json.loads(lines[1][len("  gateways.json: "):])
        self.assertEqual(sorted(sample[0]), ["address", "password", "port", "sni", "tag"])

        p = subprocess.run([HELPER, "ctl", "-nope", "status"], capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(p.returncode, 2)
        self.assertIn("-socket", p.stderr)
        p = subprocess.run([HELPER, "ctl", "-h"], capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertIn("control socket to connect to", p.stderr)

    def test_helper_not_running(self):
        for args in (["status"], ["groups"], ["stop"], ["latency"]):
            with self.subTest(args=args):
                code, out, err = self.ctl(None, *args)
                self.assertEqual((code, out), (1, ""))
                self.assertTrue(err.startswith(PREFIX + "rpc error: code = Unavailable desc = "), err)
        # A plain file path is opened as the socket, relative to the directory.
        p = subprocess.run([os.path.abspath(HELPER), "ctl", "-socket", "no-such.sock", "status"], capture_output=True, text=True,
                           cwd=self.tmp, timeout=CLIENT_TIMEOUT)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Unavailable", p.stderr)

    def test_silent_helper_times_out(self):
        """A socket that accepts and never answers: the client gives up at its
        deadline instead of waiting for ever."""
        import socket
        import time
        pipe_dir = os.path.join(self.tmp, "silent")
        os.makedirs(pipe_dir)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(os.path.join(pipe_dir, PIPE.rsplit("\\", 1)[-1]))
        server.listen(4)
        held = []
        stop = threading.Event()

        def accept():
            server.settimeout(0.2)
            while not stop.is_set():
                try:
                    held.append(server.accept()[0])
                except OSError:
                    pass
        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
        try:
            started = time.monotonic()
            p = subprocess.run([HELPER, "ctl", "-socket", PIPE, "status"], capture_output=True, text=True,
                               env=dict(os.environ, CORVANE_PIPE_DIR=pipe_dir), timeout=40 * TIME_SCALE)
            elapsed = time.monotonic() - started
        finally:
            stop.set()
            thread.join()
            for conn in held:
                conn.close()
            server.close()
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertTrue(p.stderr.startswith(PREFIX + "rpc error: code = DeadlineExceeded desc = "), p.stderr)
        # The client's deadline is 15 s. The run also holds the client's own
        # start and exit: a sanitized client on a loaded machine took 29.6 s.
        self.assertGreaterEqual(elapsed, 14.5)
        self.assertLess(elapsed, 20 * TIME_SCALE)

    def test_subcommands_against_a_running_core(self):
        h = self.start_groups()
        code, out, err = self.ctl(h, "status")
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"\Aservice: STARTED\n"
                              r"system proxy: available=(true|false) enabled=(true|false)\n"
                              r"started at: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n"
                              r"auto-connect: false\ncore running: true\ngateway refused: false\n"
                              r"mode: (proxy|tun) \(tun available: (true|false)\)\n"
                              r"stored gateways: \[\] \(selected \"\"\)\n\Z")

        self.assertEqual(self.ctl(h, "select", "sel", "b"), (0, "selected b in sel\n", ""))
        self.assertEqual(self.ctl(h, "select", "sel", "x"),
                         (1, "", PREFIX + "rpc error: code = Unknown desc = outbound not found in selector: x\n"))
        self.assertEqual(self.ctl(h, "select", "auto", "a"),
                         (1, "", PREFIX + "rpc error: code = Unknown desc = outbound is not a selector: auto\n"))

        before = NoContent.count
        self.assertEqual(self.ctl(h, "urltest", "auto", "ignored"), (0, "", ""))
        self.assertEqual(self.ctl(h, "urltest"),
                         (1, "", PREFIX + "rpc error: code = Unknown desc = outbound group not found: \n"))
        self.assertEqual(self.ctl(h, "urltest", "a"),
                         (1, "", PREFIX + "rpc error: code = Unknown desc = outbound is not a group: a\n"))
        # The forced run tests both members again; the results then show.
        # A loaded machine can take its time over them: wait on the results,
        # within a bound, rather than on a number of polls.
        import time
        deadline = time.monotonic() + 30 * TIME_SCALE
        while True:
            code, out, _ = self.ctl(h, "groups")
            if NoContent.count >= before + 2 and re.search(r"auto \(urltest\) selected=([ab])\n(    . +direct(  \d+ms)?\n)?"
                                                           r"  \* \1 +direct  \d+ms\n", out) is not None:
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(code, 0)
        self.assertIn("sel (selector) selected=b\n"
                      "    a                        direct", out)
        self.assertIn("  * b                        direct", out)
        # Which member the group keeps depends on whose first result came
        # first (a later one must beat it by the tolerance); either way the
        # selected member is marked and has its delay.
        self.assertRegex(out, r"auto \(urltest\) selected=([ab])\n(    . {24}direct(  \d+ms)?\n)?  \* \1 {24}direct  \d+ms\n")

        self.assertEqual(self.ctl(h, "clash-mode", "Global"), (0, "clash mode set to Global\n", ""))
        self.assertEqual(self.ctl(h, "connections"),
                         (0, "HOST                                     NETWORK  OUTBOUND     RULE\n"
                             "(no open connections)\n", ""))
        self.assertEqual(self.ctl(h, "latency"), (0, "no gateway answered\n", ""))
        self.assertEqual(self.ctl(h, "autoconnect", "on"), (0, "", ""))
        self.assertIn("auto-connect: true\n", self.ctl(h, "status")[1])

        empty = os.path.join(self.tmp, "empty.json")
        with open(empty, "w") as f:
            f.write("[]")
        code, out, err = self.ctl(h, "set-gateways", empty)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith(PREFIX + "rpc error: code = InvalidArgument desc = "), err)
        broken = os.path.join(self.tmp, "broken.json")
        with open(broken, "w") as f:
            f.write("{\"tag\": 1}")
        code, _, err = self.ctl(h, "set-gateways", broken)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(PREFIX + "parse %s: " % broken), err)
        code, _, err = self.ctl(h, "set-gateways", os.path.join(self.tmp, "missing.json"))
        self.assertEqual(code, 1)
        self.assertIn("missing.json", err)

        self.assertEqual(self.ctl(h, "stop"), (0, "", ""))
        h.wait_for("core stopped")
        self.assertEqual(self.ctl(h, "groups"), (1, "", PREFIX + "rpc error: code = Unknown desc = invalid argument\n"))
        self.assertEqual(self.ctl(h, "connections"),
                         (1, "", PREFIX + "rpc error: code = Unknown desc = invalid argument\n"))
        self.assertTrue(self.ctl(h, "status")[1].startswith("service: IDLE\n"))

    def test_set_gateways_connects_and_a_lone_member_is_hidden(self):
        template = os.path.join(self.tmp, "gateway.json")
        write_socks_gateway_template(template, free_port())
        h = self.start("-config", template)
        pushed = os.path.join(self.tmp, "gateways.json")
        with open(pushed, "w") as f:
            json.dump([{"tag": "de-1", "address": "127.0.0.1", "port": free_port(), "password": "pw-one"},
                       {"TAG": "nl-1", "address": "127.0.0.1", "port": free_port(), "password": "pw-two",
                        "unknown": True}], f)
        self.assertEqual(self.ctl(h, "set-gateways", pushed, "nl-1"), (0, "pushed 2 gateways\n", ""))
        h.wait_for("core running from %s" % template)
        out = self.ctl(h, "status")[1]
        self.assertIn("core running: true\n", out)
        self.assertIn("stored gateways: [de-1 nl-1] (selected \"nl-1\")\n", out)
        self.assertEqual(self.ctl(h, "groups"),
                         (0, "proxy (selector) selected=nl-1\n"
                             "    de-1                     socks\n"
                             "  * nl-1                     socks\n", ""))

        with open(pushed, "w") as f:
            json.dump([{"tag": "de-1", "address": "127.0.0.1", "port": free_port(), "password": "pw-one"}], f)
        self.assertEqual(self.ctl(h, "set-gateways", pushed), (0, "pushed 1 gateways\n", ""))
        h.wait_for("core running from %s" % template)
        self.assertEqual(self.ctl(h, "groups"),
                         (0, "", "no outbound groups reported (a selector with fewer than 2 members is hidden "
                                 "upstream)\n"))

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
