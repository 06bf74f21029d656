#!/usr/bin/env python3
"""Black-box tests of the corvane-helper program: command line, run's early
steps, and render against the shipped templates."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from helper_under_test import HELPER, STATE_TOOL, TEMPLATES  # noqa: E402

GOLDEN = os.environ.get("CORVANE_GOLDEN", os.path.join(os.path.dirname(__file__), "golden"))

USAGE = (
    "corvane-helper \u2014 privileged quorlane core for the Corvane desktop client\n"
    "\n"
    "Usage:\n"
    "  corvane-helper run -config <path> [flags]\n"
    "  corvane-helper render -config <path>\n"
    "  corvane-helper ctl [-socket <path>] <status|groups|select|urltest|proxy|reload|stop>\n"
    "  corvane-helper version\n"
    "\n"
    "The helper never talks to tamrik-api. The GUI fetches the gateway list and\n"
    "pushes it over the control socket with SetGateways.\n"
    "\n"
    "Signals (run):\n"
    "  SIGHUP   re-read the template, re-render, hot-restart the core\n"
    "  SIGINT   graceful shutdown\n"
    "  SIGTERM  graceful shutdown\n"
)

RUN_FLAGS = (
    "Usage of run:\n"
    "  -config string\n"
    "    \tpath to the proxy-mode config template; empty disables proxy mode\n"
    "  -config-tun string\n"
    "    \tpath to the TUN-mode config template; empty disables TUN mode\n"
    "  -debug\n"
    "    \tenable debug logging\n"
    "  -geo-dir string\n"
    "    \tdirectory holding the geo rule sets (default <work-dir>/geo)\n"
    "  -proxy-tag string\n"
    "    \ttag of the template outbound to expand into the gateway selector (default \"proxy\")\n"
    "  -socket string\n"
    "    \tunix socket to serve the control API on (default \"\\\\\\\\.\\\\pipe\\\\corvane-helper\")\n"
    "  -socket-uid int\n"
    "    \tuid to chown the control socket to (-1 = auto-detect the console user) (default -1)\n"
    "  -static\n"
    "    \trun -config as a complete config and ignore stored gateways (for testing)\n"
    "  -watch-app\n"
    "    \tremove Corvane once the app has left /Applications (macOS; set by the LaunchDaemon only)\n"
    "  -work-dir string\n"
    "    \tworking directory for cache/state files (default \"/var/lib/corvane\")\n"
)

RENDER_FLAGS = (
    "Usage of render:\n"
    "  -config string\n"
    "    \tpath to the quorlane config template (required)\n"
    "  -geo-dir string\n"
    "    \tdirectory holding the geo rule sets (default <work-dir>/geo)\n"
    "  -proxy-tag string\n"
    "    \ttag of the template outbound to expand (default \"proxy\")\n"
    "  -show-secrets\n"
    "    \tprint gateway passwords instead of redacting them\n"
    "  -work-dir string\n"
    "    \tworking directory holding state.json (default \"/var/lib/corvane\")\n"
)

MISSING_TEMPLATE = "-config is required unless -config-tun is given (and -static always needs -config)"

GATEWAYS = [
    {"tag": "de-1", "address": "203.0.113.10", "port": 443, "password": "pw-one",
     "sni": "cdn.example.net", "line": "Germany"},
    {"tag": "nl-1", "address": "gw-nl.example.com", "port": 8443, "password": "pw-two",
     "outbound_patch": "{\"type\":\"vless\",\"flow\":\"xtls-rprx-vision\",\"tls\":{\"alpn\":[\"h2\"]}}"},
]

REMOTE = {
    "api_hosts": ["api2.tamrik.app", "198.51.100.7", "api.tamrik.app"],
    "direct_domain_suffix": ["example.cn"],
    "proxy_ip_cidr": ["8.8.8.0/24"],
    "refused_markers": ["refused by gateway"],
}


def run(*args, env=None, cwd=None):
    full_env = dict(os.environ)
    full_env.pop("NOTIFY_SOCKET", None)
    full_env.update(env or {})
    p = subprocess.run([HELPER, *args], capture_output=True, env=full_env, cwd=cwd, timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="helper-bb-")
        self.key = os.path.join(self.tmp, "keys", "machine.key")
        os.environ["CORVANE_MACHINE_KEY_FILE"] = self.key

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


class CommandLineTest(unittest.TestCase):
    def test_no_or_unknown_command_prints_usage(self):
        for args in ([], ["frobnicate"], ["Run"], ["-h"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (2, "", USAGE))

    def test_version(self):
        for args in (["version"], ["-v"], ["--version"], ["version", "-nope", "x"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (0, "corvane-helper 1.1.3\n", ""))

    def test_render_flag_errors(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["--config"], "flag needs an argument: -config"),
            (["-show-secrets=yes"], "invalid boolean value \"yes\" for -show-secrets: parse error"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                self.assertEqual(run("render", *args),
                                 (1, "", error + "\n" + RENDER_FLAGS + "corvane-helper: " + error + "\n"))
        for h in ("-h", "-help", "--help"):
            self.assertEqual(run("render", h), (1, "", RENDER_FLAGS + "corvane-helper: flag: help requested\n"))
        self.assertEqual(run("render"), (1, "", "corvane-helper: -config is required\n"))

    def test_ctl_is_a_failing_command(self):
        code, out, err = run("ctl", "status")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("corvane-helper: "))


class RunTest(TempDirTest):
    def test_flag_errors_and_help(self):
        error = "flag provided but not defined: -config-proxy"
        self.assertEqual(run("run", "-config-proxy", "x"),
                         (1, "", error + "\n" + RUN_FLAGS + "corvane-helper: " + error + "\n"))
        error = "invalid value \"me\" for flag -socket-uid: parse error"
        self.assertEqual(run("run", "-socket-uid", "me"),
                         (1, "", error + "\n" + RUN_FLAGS + "corvane-helper: " + error + "\n"))
        self.assertEqual(run("run", "-h"), (1, "", RUN_FLAGS + "corvane-helper: flag: help requested\n"))

    def test_template_required_after_the_work_dir_is_secured(self):
        work = self.path("a", "work")
        tun = os.path.join(TEMPLATES, "tun.json")
        for args in ([], ["-config-tun", tun, "-static"], ["-static", "-debug", "-socket-uid=5"]):
            with self.subTest(args=args):
                code, out, err = run("run", "-work-dir", work, *args)
                self.assertEqual((code, out, err), (1, "", RUN_FLAGS + "corvane-helper: " + MISSING_TEMPLATE + "\n"))
                st = os.stat(work)
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
                self.assertEqual(st.st_uid, 0)
                self.assertFalse(os.path.exists(os.path.join(work, "helper.log")), "no log file in the foreground")

    def test_tun_template_alone_gets_past_the_template_check(self):
        # A socket path that is no pipe path makes the service's start fail.
        sock = self.path("not-a-pipe")
        code, _, err = run("run", "-work-dir", self.path("w"), "-config-tun", os.path.join(TEMPLATES, "tun.json"),
                           "-socket", sock)
        self.assertEqual((code, err), (1, "corvane-helper: on windows -socket must be a named pipe "
                                          "(\\\\.\\pipe\\...), got %s\n" % sock))
        self.assertFalse(os.path.exists(sock))

    def test_unusable_work_dir(self):
        blocker = self.path("file")
        open(blocker, "w").close()
        code, out, err = run("run", "-work-dir", blocker)
        self.assertEqual(code, 1)
        self.assertEqual(err, "corvane-helper: restrict %s: mkdir %s: Not a directory\n" % (blocker, blocker))

    def test_relative_work_dir_is_made_absolute(self):
        os.mkdir(self.path("start"))
        code, _, err = run("run", "-work-dir", "rel/../w2", env={"NOTIFY_SOCKET": "/nonexistent"},
                           cwd=self.path("start"))
        self.assertEqual(code, 1)
        self.assertTrue(os.path.isfile(self.path("start", "w2", "helper.log")))

    def test_service_log_file_and_rotation(self):
        work = self.path("svc")
        env = {"NOTIFY_SOCKET": "/nonexistent"}
        os.makedirs(work)
        with open(os.path.join(work, "helper.log"), "wb") as f:
            f.write(b"x" * 4194304)
        with open(os.path.join(work, "secret"), "w") as f:
            f.write("s")
        os.chmod(os.path.join(work, "secret"), 0o644)
        code, out, err = run("run", "-work-dir", work, env=env)
        self.assertEqual(code, 1)
        self.assertEqual(err, RUN_FLAGS + "corvane-helper: " + MISSING_TEMPLATE + "\n")
        log = open(os.path.join(work, "helper.log"), "rb").read()
        self.assertTrue(log.startswith(b"x" * 4194304))
        tail = log[4194304:].decode()
        self.assertRegex(tail, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d corvane-helper 1\.1\.3 starting as the "
                               r"CorvaneHelper service\n$")
        self.assertFalse(os.path.exists(os.path.join(work, "helper.log.1")))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, "secret")).st_mode), 0o600)

        # One byte more than 4 MiB: moved aside, replacing the older copy.
        with open(os.path.join(work, "helper.log"), "wb") as f:
            f.write(b"y" * 4194305)
        with open(os.path.join(work, "helper.log.1"), "w") as f:
            f.write("older")
        run("run", "-work-dir", work, env=env)
        self.assertEqual(open(os.path.join(work, "helper.log.1"), "rb").read(), b"y" * 4194305)
        fresh = open(os.path.join(work, "helper.log")).read()
        self.assertEqual(fresh.count("\n"), 1)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, "helper.log")).st_mode), 0o600)


class RenderTest(TempDirTest):
    def make_state(self, work, state):
        """Writes a state file with clear passwords and reseals it through the helper's own save."""
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "state.json"), "w") as f:
            json.dump(state, f)
        subprocess.run([STATE_TOOL, work], check=True, timeout=30)
        path = os.path.join(work, "state.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        text = open(path).read()
        for g in state.get("gateways", []):
            if g.get("password"):
                self.assertNotIn(g["password"], text)
        stored = json.loads(text)
        for g in stored.get("gateways", []):
            self.assertNotIn("password", g)
        return stored

    def golden(self, name, work):
        text = open(os.path.join(GOLDEN, name)).read()
        return json.loads(text.replace("{{WORK_DIR}}", work))

    def render(self, *args):
        return run("render", *args)

    def test_proxy_template_against_golden(self):
        work = self.path("work")
        stored = self.make_state(work, {"auto_connect": True, "selected": "nl-1", "gateways": GATEWAYS})
        self.assertIn("password_dpapi", stored["gateways"][0])
        code, out, err = self.render("-config", os.path.join(TEMPLATES, "proxy.json"), "-work-dir", work)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.endswith("}\n"))
        self.assertTrue(out.startswith("{\n  \""))
        self.assertEqual(json.loads(out), self.golden("proxy.json", work))
        self.assertNotIn("pw-one", out)

        code, out, err = self.render("-config", os.path.join(TEMPLATES, "proxy.json"), "-work-dir", work,
                                     "-show-secrets")
        self.assertEqual((code, err), (0, ""))
        outbounds = {o["tag"]: o for o in json.loads(out)["outbounds"]}
        self.assertEqual(outbounds["Germany"]["password"], "pw-one")
        self.assertEqual(outbounds["nl-1"]["password"], "pw-two")
        self.assertEqual(outbounds["proxy"]["default"], "nl-1")

    def test_tun_template_with_routing_against_golden(self):
        work = self.path("work")
        self.make_state(work, {"selected": "de-1", "gateways": GATEWAYS, "remote": REMOTE})
        code, out, err = self.render("-config", os.path.join(TEMPLATES, "tun.json"), "-work-dir", work,
                                     "-geo-dir", "/srv/geo")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out), self.golden("tun_routing.json", work))

    def test_placeholders_are_escaped(self):
        work = self.path('odd "dir" <&>')
        self.make_state(work, {"gateways": GATEWAYS[:1]})
        code, out, err = self.render("-config", os.path.join(TEMPLATES, "proxy.json"), "-work-dir", work)
        self.assertEqual((code, err), (0, ""))
        doc = json.loads(out)
        self.assertEqual(doc["experimental"]["cache_file"]["path"], work + "/cache.db")
        self.assertEqual(doc["route"]["rule_set"][0]["path"], work + "/geo/geosite-cn.qlk")
        self.assertIn("\\u003c\\u0026\\u003e", out)

    def test_errors(self):
        work = self.path("work")
        os.makedirs(work)
        proxy = os.path.join(TEMPLATES, "proxy.json")
        state_path = os.path.join(work, "state.json")
        self.assertEqual(self.render("-config", proxy, "-work-dir", work),
                         (1, "", "corvane-helper: no gateways stored in %s; the GUI has not called SetGateways yet\n"
                          % state_path))
        self.make_state(work, {"gateways": GATEWAYS})
        commented = self.path("commented.json")
        with open(commented, "w") as f:
            f.write("{\n  // proxy mode\n  \"outbounds\": []\n}\n")
        self.assertEqual(self.render("-config", commented, "-work-dir", work),
                         (1, "", "corvane-helper: parse template: invalid character '/' looking for beginning of "
                                 "object key string\n"))
        self.assertEqual(self.render("-config", proxy, "-work-dir", work, "-proxy-tag", "gw"),
                         (1, "", "corvane-helper: template has no outbound tagged \"gw\" to use as the gateway "
                                 "prototype\n"))
        missing = self.path("missing.json")
        self.assertEqual(self.render("-config", missing, "-work-dir", work),
                         (1, "", "corvane-helper: open %s: No such file or directory\n" % missing))

    def test_foreign_or_tampered_state_is_ignored(self):
        work = self.path("work")
        self.make_state(work, {"gateways": GATEWAYS})
        proxy = os.path.join(TEMPLATES, "proxy.json")
        os.remove(self.key)
        code, out, err = self.render("-config", proxy, "-work-dir", work)
        self.assertEqual(code, 1)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d parse state \(ignoring\): gateway 0 "
                                   r"password_dpapi: data protection: ")
        self.assertTrue(lines[1].startswith("corvane-helper: no gateways stored in "))

    def test_invalid_stored_gateways(self):
        work = self.path("work")
        self.make_state(work, {"gateways": [dict(GATEWAYS[0], line="nl-1"), GATEWAYS[1]]})
        self.assertEqual(self.render("-config", os.path.join(TEMPLATES, "proxy.json"), "-work-dir", work),
                         (1, "", "corvane-helper: line \"nl-1\" is also a gateway tag\n"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
