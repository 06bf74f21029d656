#!/usr/bin/env python3
"""Black-box tests of `corvane-helper run`: the control API on the pipe with
an external gRPC client, the pipe's exclusivity and peer check, auto-connect,
shutdown and the systemd notifications."""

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
import urllib.request

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from control_api import stubs  # noqa: E402
from helper_under_test import HELPER, TEMPLATES, Helper, helper_env, pipe_path  # noqa: E402
from peers import (EchoServer, Microsocks, free_port, http_connect_echo, socks5_echo,  # noqa: E402
                   write_socks_gateway_template)

_api = stubs()
pb, pbg, dpb, dpbg, EMPTY = _api.pb, _api.pbg, _api.dpb, _api.dpbg, _api.EMPTY
PIPE = pipe_path("corvane-test")


def gateways(*fields):
    """One wire gateway message for each dict of its fields."""
    return [pb.GatewaySpec(**f) for f in fields]


GW = gateways({"tag": "de-1", "address": "203.0.113.10", "port": 443, "password": "pw-one", "line": "Germany"},
              {"tag": "nl-1", "address": "gw-nl.example.com", "port": 8443, "password": "pw-two"})


def write_core_config(path, port):
    """A complete core configuration built only from components this build
    constructs: a direct outbound, the controller on `port` and the cache
    file. The leading comment is for the core's own reader."""
    with open(path, "w") as f:
        f.write("// a complete configuration\n" + json.dumps({
            "log": {"level": "info"},
            "outbounds": [{"type": "direct", "tag": "direct"}],
            "experimental": {"clash_api": {"external_controller": "127.0.0.1:%d" % port},
                             "cache_file": {"enabled": True}}}))


def controller_answers(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=5) as r:
            return json.load(r) == {"hello": "clash"}
    except OSError:
        return False


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="helper-svc-")
        os.chmod(self.tmp, 0o755)  # other users reach the pipe in the peer check
        self.helpers = []
        self.proxy = os.path.join(TEMPLATES, "proxy.json")
        self.tun = os.path.join(TEMPLATES, "tun.json")

    def tearDown(self):
        for h in self.helpers:
            h.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *args, **kw):
        h = Helper(self.tmp, *args, **kw)
        self.helpers.append(h)
        return h

    def start_static(self, write_config=write_core_config, name="core.json"):
        """A helper running a buildable core configuration with -static,
        written by `write_config(path, port)` with a free port: (helper,
        configuration path, that port)."""
        port = free_port()
        cfg = os.path.join(self.tmp, name)
        write_config(cfg, port)
        h = self.start("-static", "-config", cfg)
        h.wait_for("core running from %s" % cfg)
        return h, cfg, port

    def state(self, h):
        with open(os.path.join(h.work, "state.json")) as f:
            return json.load(f)

    def assertRpcError(self, call, code, text):
        with self.assertRaises(grpc.RpcError) as cm:
            call()
        self.assertEqual(cm.exception.code(), code)
        self.assertEqual(cm.exception.details(), text)


class ControlApiTest(ServiceTest):
    def test_set_gateways_validation(self):
        h = self.start("-config", self.proxy)
        c = h.control()
        cases = [
            ([], "", None, "no gateways given"),
            (gateways({"tag": "-x", "address": "1.2.3.4", "port": 1}), "", None, 'gateway 0: invalid tag "-x"'),
            (gateways({"tag": "a", "address": "1.2.3.4", "port": 0}), "", None, "gateway a: port 0 out of range"),
            (gateways({"tag": "a", "address": "bad host", "port": 1}), "", None,
             'gateway a: "bad host" is neither an IP nor a hostname'),
            (GW, "fr-1", None, 'selected tag "fr-1" is not in the gateway list'),
            (GW, "", pb.RemoteConfig(window_seconds=4), None),
        ]
        for gws, selected, remote, text in cases:
            with self.subTest(text=text):
                req = pb.SetGatewaysRequest(gateways=gws, selected=selected)
                if remote is not None:
                    req.remote.CopyFrom(remote)
                with self.assertRaises(grpc.RpcError) as cm:
                    c.SetGateways(req, timeout=10)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
                if text is not None:
                    self.assertEqual(cm.exception.details(), text)
        self.assertFalse(os.path.exists(os.path.join(h.work, "state.json")), "nothing stored")

    def test_store_settings_mode_auto_connect_forget(self):
        h = self.start("-config", self.proxy)
        c = h.control()
        remote = pb.RemoteConfig(direct_domain_suffix=["example.cn"])
        c.SetGateways(pb.SetGatewaysRequest(gateways=GW, selected="de-1", remote=remote), timeout=10)
        st = self.state(h)
        self.assertEqual([g["tag"] for g in st["gateways"]], ["de-1", "nl-1"])
        self.assertEqual(st["selected"], "Germany", "the plain tag is stored as the line")
        with open(os.path.join(h.work, "state.json")) as f:
            raw = f.read()
        self.assertNotIn("pw-one", raw)
        self.assertIn("password_dpapi", raw)

        s = c.GetSettings(EMPTY, timeout=10)
        self.assertEqual((list(s.gateway_tags), s.selected, s.mode, s.tun_available, s.core_running),
                         (["de-1", "nl-1"], "Germany", "proxy", False, False))

        self.assertRpcError(lambda: c.SetMode(pb.SetModeRequest(mode="TUN"), timeout=10),
                            grpc.StatusCode.INVALID_ARGUMENT, 'mode must be "proxy" or "tun", got "TUN"')
        self.assertRpcError(lambda: c.SetMode(pb.SetModeRequest(mode="tun"), timeout=10),
                            grpc.StatusCode.FAILED_PRECONDITION,
                            "tun mode is unavailable: the helper was started without -config-tun")
        c.SetMode(pb.SetModeRequest(mode="proxy"), timeout=10)
        self.assertEqual(self.state(h)["mode"], "proxy")

        c.SetAutoConnect(pb.SetAutoConnectRequest(enabled=True), timeout=10)
        self.assertTrue(c.GetSettings(EMPTY, timeout=10).auto_connect)
        h.wait_for("auto-connect set to true")

        c.ForgetSubscription(EMPTY, timeout=10)
        st = self.state(h)
        self.assertEqual(st["auto_connect"], False)
        self.assertNotIn("gateways", st)
        self.assertNotIn("selected", st)
        self.assertEqual(st["mode"], "proxy", "the mode is kept")
        self.assertIn("remote", st, "the routing settings are kept")
        self.assertRpcError(lambda: c.Uninstall(EMPTY, timeout=10), grpc.StatusCode.UNIMPLEMENTED,
                            "uninstall from Settings \u2192 Apps on this platform")
        self.assertRpcError(lambda: c.StartCore(EMPTY, timeout=10), grpc.StatusCode.FAILED_PRECONDITION,
                            "no gateways stored; the GUI must call SetGateways first")
        self.assertEqual(h.stop(), 0)

    def test_failed_core_start_leaves_the_core_stopped(self):
        # The gateway prototype carries a key the core refuses: the start
        # fails in the core, the core counts as stopped, and forgetting the
        # subscription still clears everything.
        bad = os.path.join(self.tmp, "refused.json")
        with open(bad, "w") as f:
            json.dump({"outbounds": [{"type": "trojan", "tag": "proxy", "no_such_key": 1}]}, f)
        h = self.start("-config", bad, "-config-tun", bad)
        c = h.control()
        with self.assertRaises(grpc.RpcError) as cm:
            c.SetGateways(pb.SetGatewaysRequest(gateways=GW, connect=True), timeout=20)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.INTERNAL)
        self.assertEqual(cm.exception.details(), 'start core: decode config: json: unknown field "no_such_key"')
        s = c.GetSettings(EMPTY, timeout=10)
        self.assertFalse(s.core_running)
        self.assertEqual(s.mode, "tun")
        self.assertEqual(len(self.state(h)["gateways"]), 2, "the list stays stored")
        # The wrapper's own service answers on the same socket.
        d = dpbg.StartedServiceStub(h._ch)
        status = next(d.SubscribeServiceStatus(EMPTY, timeout=10))
        self.assertEqual(status.status, 4, "FATAL")
        self.assertEqual("start core: " + status.errorMessage, cm.exception.details())
        logs = next(d.SubscribeLog(EMPTY, timeout=10))
        self.assertTrue(logs.reset)
        c.ForgetSubscription(EMPTY, timeout=10)
        self.assertNotIn("gateways", self.state(h))
        self.assertEqual(h.stop(), 0)


    def test_tun_address_guard(self):
        # An address that another interface holds stops the start before the
        # core is asked; a free one reaches the core.
        cases = [("127.0.0.1/8", 'refusing to start TUN: interface lo already holds 127.0.0.1/8. '
                  'Release that interface, or change the tun address in %s', 0),
                 ("::ffff:127.0.0.1/104", 'refusing to start TUN: interface lo already holds ::ffff:127.0.0.1/104. '
                  'Release that interface, or change the tun address in %s', 0),
                 ("172.31.250.1/30", None, 4)]
        for address, text, status in cases:
            with self.subTest(address=address):
                tpl = os.path.join(self.tmp, "tun-%d.json" % len(self.helpers))
                with open(tpl, "w") as f:
                    # The stack name makes the core refuse right after the
                    # guard, so no device stays up on this machine.
                    json.dump({"inbounds": [{"type": "tun", "tag": "tun-in", "address": [address],
                                             "stack": "none"}],
                               "outbounds": [{"type": "trojan", "tag": "proxy"}]}, f)
                h = self.start("-config-tun", tpl)
                c = h.control()
                with self.assertRaises(grpc.RpcError) as cm:
                    c.SetGateways(pb.SetGatewaysRequest(gateways=GW, connect=True), timeout=20)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.INTERNAL)
                core = next(dpbg.StartedServiceStub(h._ch).SubscribeServiceStatus(EMPTY, timeout=10))
                self.assertEqual(core.status, status, "IDLE: the core was never asked; FATAL: it refused")
                if text:
                    self.assertEqual(cm.exception.details(), text % os.path.abspath(tpl))
                else:
                    self.assertEqual(cm.exception.details(), "start core: " + core.errorMessage)
                self.assertEqual(h.stop(), 0)


class GatewayServers(ServiceTest):
    """Two SOCKS5 gateways (microsocks), an echo server behind them and a
    proxy-mode template whose mixed inbound listens on a port of its own."""

    def setUp(self):
        super().setUp()
        self.echo = EchoServer()
        self.gw_a = Microsocks(self.tmp, "pw-one")
        self.gw_b = Microsocks(self.tmp, "pw-two")
        self.mixed = free_port()
        self.template = os.path.join(self.tmp, "gateway.json")
        write_socks_gateway_template(self.template, self.mixed)
        self.de = {"tag": "de-1", "address": "127.0.0.1", "port": self.gw_a.port, "password": "pw-one"}
        self.nl = {"tag": "nl-1", "address": "127.0.0.1", "port": self.gw_b.port, "password": "pw-two",
                   "line": "Netherlands"}

    def tearDown(self):
        super().tearDown()
        self.gw_a.stop()
        self.gw_b.stop()
        self.echo.stop()

    def carried_by(self):
        """Which gateway carries the next connection: "a" or "b"."""
        before = (self.gw_a.relayed(), self.gw_b.relayed())
        self.assertEqual(socks5_echo(self.mixed, self.echo.port, b"which"), b"which")
        after = (self.gw_a.relayed(), self.gw_b.relayed())
        return "a" if after[0] > before[0] else "b" if after[1] > before[1] else None


class ConnectTest(GatewayServers):
    """Gateways pushed over the pipe become a running core that carries
    traffic: local proxy port, gateway selector, one SOCKS5 gateway each,
    against two real SOCKS5 servers."""

    def setUp(self):
        super().setUp()
        self.gws = gateways(self.de, self.nl)

    def test_connect_starts_the_core_and_carries_traffic(self):
        h = self.start("-config", self.template)
        c = h.control()
        c.SetGateways(pb.SetGatewaysRequest(gateways=self.gws, selected="Netherlands", connect=True), timeout=20)
        h.wait_for("core running from %s" % self.template)
        s = c.GetSettings(EMPTY, timeout=10)
        self.assertTrue(s.core_running)
        self.assertEqual(next(dpbg.StartedServiceStub(h._ch).SubscribeServiceStatus(EMPTY, timeout=10)).status, 2,
                         "STARTED")

        payload = os.urandom(256 * 1024)
        self.assertEqual(socks5_echo(self.mixed, self.echo.port, payload), payload)
        self.assertEqual(http_connect_echo(self.mixed, self.echo.port, b"over http connect"), b"over http connect")
        self.assertEqual((self.gw_a.relayed(), self.gw_b.relayed()), (0, 2), "the selected gateway carries it")

        # A new push with another selection rebuilds the core around it.
        c.SetGateways(pb.SetGatewaysRequest(gateways=self.gws, selected="de-1", connect=True), timeout=20)
        self.assertEqual(socks5_echo(self.mixed, self.echo.port, b"after the switch"), b"after the switch")
        self.assertEqual((self.gw_a.relayed(), self.gw_b.relayed()), (1, 2))

        self.assertEqual(h.stop(), 0)
        with self.assertRaises(OSError):
            socks5_echo(self.mixed, self.echo.port, b"x")

    def test_auto_connect_starts_the_core(self):
        h = self.start("-config", self.template)
        c = h.control()
        c.SetGateways(pb.SetGatewaysRequest(gateways=self.gws), timeout=10)
        c.SetAutoConnect(pb.SetAutoConnectRequest(enabled=True), timeout=10)
        self.assertFalse(c.GetSettings(EMPTY, timeout=10).core_running, "storing alone starts nothing")
        self.assertEqual(h.stop(), 0)

        h = self.start("-config", self.template)
        h.wait_for("core running from %s" % self.template)
        self.assertTrue(h.control().GetSettings(EMPTY, timeout=10).core_running)
        self.assertEqual(socks5_echo(self.mixed, self.echo.port, b"auto"), b"auto")
        self.assertEqual(self.gw_a.relayed(), 1, "the first gateway when none is selected")
        self.assertEqual(h.stop(), 0)


class StaticRunTest(ServiceTest):
    def test_static_core_runs_reloads_and_stops(self):
        h, cfg, port = self.start_static()
        self.assertTrue(controller_answers(port))
        self.assertTrue(os.path.exists(os.path.join(h.work, "cache.db")), "relative core files land in the work dir")
        self.assertTrue(h.control().GetSettings(EMPTY, timeout=10).core_running)

        d = dpbg.StartedServiceStub(h._ch)
        logs = next(d.SubscribeLog(EMPTY, timeout=10))
        self.assertTrue(logs.reset)
        self.assertTrue(any("quorlane started" in m.message for m in logs.messages))

        statuses = d.SubscribeServiceStatus(EMPTY, timeout=20)
        self.assertEqual(next(statuses).status, 2, "STARTED")
        h.proc.send_signal(signal.SIGHUP)
        seen = []
        for st in statuses:
            seen.append(st.status)
            if st.status == 2:
                break
        statuses.cancel()
        self.assertEqual(seen, [3, 1, 2], "STOPPING, STARTING, STARTED")
        self.assertTrue(controller_answers(port))

        started = time.monotonic()
        self.assertEqual(h.stop(), 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertIn("shutting down", h.log())
        self.assertFalse(controller_answers(port), "the core was closed")
        self.assertFalse(os.path.exists(h.socket))

    def test_wrapper_stop_and_reload_reach_the_helper(self):
        # The desktop disconnects through the wrapper's own service; its stop
        # and reload calls come back into the helper's core orchestration.
        h, cfg, port = self.start_static()
        c = h.control()
        d = dpbg.StartedServiceStub(h._ch)
        steps = [(d.ReloadService, True, "core running from"), (d.StopService, False, "core stopped"),
                 (d.ReloadService, False, "reload requested while the core is stopped; ignoring"),
                 (c.StartCore, True, "core running from")]
        for call, running, line in steps:
            with self.subTest(call=call._method, running=running):
                before = h.log().count(line)
                call(EMPTY, timeout=10)
                self.assertEqual(c.GetSettings(EMPTY, timeout=10).core_running, running)
                self.assertEqual(controller_answers(port), running)
                self.assertEqual(h.log().count(line), before + 1)

        # The system proxy is never switched by the helper; this core has no
        # local proxy inbound to point it at.
        self.assertFalse(d.GetSystemProxyStatus(EMPTY, timeout=10).available)
        with self.assertRaises(grpc.RpcError) as cm:
            d.SetSystemProxyEnabled(dpb.SetSystemProxyEnabledRequest(enabled=True), timeout=10)
        self.assertEqual(cm.exception.details(), "config has no local proxy inbound to point the system proxy at")
        d.SetSystemProxyEnabled(dpb.SetSystemProxyEnabledRequest(enabled=False), timeout=10)
        self.assertEqual(h.stop(), 0)

    def test_reload_that_fails_to_start_leaves_the_core_stopped(self):
        # The new core is created but cannot start (its controller's port is
        # taken): the wrapper keeps the dead instance, the core counts as
        # stopped, and stopping it and forgetting the subscription succeed.
        h, cfg, _ = self.start_static()
        c = h.control()
        d = dpbg.StartedServiceStub(h._ch)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            write_core_config(cfg, taken.getsockname()[1])
            h.proc.send_signal(signal.SIGHUP)
            h.wait_for("reload: start core: ")
            status = next(d.SubscribeServiceStatus(EMPTY, timeout=10))
            self.assertEqual(status.status, 4, "FATAL")
            self.assertIn("reload: start core: %s\n" % status.errorMessage, h.log())
            self.assertFalse(c.GetSettings(EMPTY, timeout=10).core_running)
            d.StopService(EMPTY, timeout=10)
            c.ForgetSubscription(EMPTY, timeout=10)
            self.assertNotIn(" core stopped\n", h.log(), "there was nothing to stop")
        port = free_port()
        write_core_config(cfg, port)
        c.StartCore(EMPTY, timeout=10)
        self.assertTrue(c.GetSettings(EMPTY, timeout=10).core_running)
        self.assertTrue(controller_answers(port))
        self.assertEqual(h.stop(), 0)

    def test_static_start_failure_ends_the_run(self):
        cfg = os.path.join(self.tmp, "bad.json")
        with open(cfg, "w") as f:
            f.write('{"outbounds": [], "no_such_key": 1}')
        h = self.start("-static", "-config", cfg, wait=False)
        self.assertEqual(h.proc.wait(timeout=20), 1)
        log = h.log()
        self.assertIn("control socket ready at", log)
        self.assertTrue(log.endswith('corvane-helper: start core: decode config: json: unknown field "no_such_key"\n'),
                        log)


class PipeTest(ServiceTest):
    def test_non_pipe_path_is_refused(self):
        path = os.path.join(self.tmp, "plain")
        env = helper_env(self.tmp)
        p = subprocess.run([HELPER, "run", "-config", self.proxy, "-work-dir", os.path.join(self.tmp, "w"),
                            "-socket", path], capture_output=True, env=env, timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.decode().endswith(
            "corvane-helper: on windows -socket must be a named pipe (\\\\.\\pipe\\...), got %s\n" % path))
        self.assertFalse(os.path.exists(path))

    def test_second_helper_fails_and_first_keeps_serving(self):
        first = self.start("-config", self.proxy)
        second = Helper(self.tmp, "-config", self.proxy, wait=False)
        self.helpers.append(second)
        self.assertEqual(second.proc.wait(timeout=20), 1)
        self.assertIn("corvane-helper: listen %s: Address already in use" % PIPE, second.log())
        self.assertEqual(first.control().GetSettings(EMPTY, timeout=10).mode, "proxy")
        self.assertEqual(first.stop(), 0)

    def test_stale_socket_of_a_killed_helper_is_replaced(self):
        first = self.start("-config", self.proxy)
        first.proc.kill()
        first.proc.wait()
        self.assertTrue(os.path.exists(first.socket), "a killed helper leaves its socket file")
        second = self.start("-config", self.proxy)
        self.assertEqual(second.control().GetSettings(EMPTY, timeout=10).mode, "proxy")
        self.assertEqual(second.stop(), 0)
        self.assertFalse(os.path.exists(second.socket), "a clean stop removes the socket")

    def test_grpc_runtime_waits_for_the_first_client(self):
        """A helper no client has reached holds no thread of gRPC's (they
        wake it every second); the first client brings the server up."""
        h = self.start("-config", self.proxy)

        def foreign_threads():
            task = "/proc/%d/task" % h.proc.pid
            names = []
            for t in os.listdir(task):
                try:
                    with open(os.path.join(task, t, "comm")) as f:
                        names.append(f.read().strip())
                except FileNotFoundError:
                    pass  # ended while listed
            return [n for n in names if n != "corvane-helper"]

        self.assertEqual(foreign_threads(), [])
        self.assertEqual(h.control().GetSettings(EMPTY, timeout=10).mode, "proxy")
        self.assertNotEqual(foreign_threads(), [])
        self.assertEqual(h.stop(), 0)

    def test_peer_check(self):
        h = self.start("-config", self.proxy)
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(5)\n"
                  "try:\n"
                  "    s.sendall(b'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n\\x00\\x00\\x00\\x04\\x00\\x00\\x00\\x00\\x00')\n"
                  "    print('served' if s.recv(64) else 'closed')\n"
                  "except (BrokenPipeError, ConnectionResetError):\n"
                  "    print('closed')\n")
        cases = [("65534", "closed"), ("1000", "served"), ("0", "served")]
        for uid, want in cases:
            with self.subTest(uid=uid):
                p = subprocess.run(["setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                    "/usr/bin/python3", "-c", script, h.socket],
                                   capture_output=True, timeout=20)
                self.assertEqual(p.stdout.decode().strip(), want, p.stderr.decode())
        self.assertIn("refused a client with uid 65534", h.log())
        self.assertEqual(h.stop(), 0)


class LifecycleTest(ServiceTest):
    def store(self, h, auto_connect):
        c = h.control()
        c.SetGateways(pb.SetGatewaysRequest(gateways=GW), timeout=10)
        c.SetAutoConnect(pb.SetAutoConnectRequest(enabled=auto_connect), timeout=10)
        self.assertEqual(h.stop(), 0)

    def test_auto_connect(self):
        h = self.start("-config", self.proxy)
        h.control().SetAutoConnect(pb.SetAutoConnectRequest(enabled=True), timeout=10)
        self.assertEqual(h.stop(), 0)
        h = self.start("-config", self.proxy)
        h.wait_for("auto-connect is on but no gateways are stored yet; waiting for the GUI")
        self.store(h, True)
        # The stored gateways are rendered into a template whose gateway
        # outbound the core refuses: the start fails in the core and the
        # helper serves on. (The shipped template's successful start is the
        # main-road test's.)
        broken = os.path.join(self.tmp, "broken.json")
        with open(broken, "w") as f:
            json.dump({"outbounds": [{"type": "trojan", "tag": "proxy", "no_such_key": 1}]}, f)
        h = self.start("-config", broken)
        h.wait_for("auto-connect failed: start core: ")
        self.assertFalse(h.control().GetSettings(EMPTY, timeout=10).core_running)
        status = next(dpbg.StartedServiceStub(h._ch).SubscribeServiceStatus(EMPTY, timeout=10))
        self.assertEqual(status.status, 4, "FATAL")
        self.assertIn("auto-connect failed: start core: %s\n" % status.errorMessage, h.log())
        self.store(h, False)
        h = self.start("-config", self.proxy)
        h.wait_for("idle: auto-connect is off, waiting for the GUI")
        self.assertEqual(h.stop(), 0)

    def test_leftovers_of_a_previous_run_are_cleared(self):
        work = os.path.join(self.tmp, "work")
        os.makedirs(work)
        with open(os.path.join(work, "state.json"), "w") as f:
            json.dump({"auto_connect": False, "mode": "proxy", "proxy_left_on": True,
                       "saved_dns": {"Wi-Fi": ["1.1.1.1"]}}, f)
        h = self.start("-config", self.proxy)
        h.wait_for("idle: auto-connect is off, waiting for the GUI")
        log = h.log()
        lines = ["clearing the system proxy left behind by a previous run",
                 "restoring the DNS servers left behind by a previous run",
                 "restore DNS servers: system proxy is not supported on windows; the client runs TUN only",
                 "idle: auto-connect is off, waiting for the GUI"]
        at = [log.find(line) for line in lines]
        self.assertNotIn(-1, at, log)
        self.assertEqual(at, sorted(at), "cleared before anything else")
        st = self.state(h)
        self.assertFalse(st.get("proxy_left_on", False))
        self.assertNotIn("saved_dns", st)
        self.assertEqual(st["mode"], "proxy", "the rest of the state stays")
        self.assertEqual(h.stop(), 0)

    def test_sigterm_and_notify_messages(self):
        notify_path = os.path.join(self.tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(notify_path)
        sock.settimeout(15)
        try:
            port = free_port()
            cfg = os.path.join(self.tmp, "core.json")
            write_core_config(cfg, port)
            h = self.start("-static", "-debug", "-config", cfg, env={"NOTIFY_SOCKET": notify_path}, wait=False)
            got = [sock.recv(4096).decode(), sock.recv(4096).decode()]
            self.assertEqual(got[0], "STATUS=starting")
            self.assertIn("READY=1", got[1])
            self.assertTrue(os.path.exists(h.socket))
            self.assertTrue(controller_answers(port), "ready once the core runs")
            started = time.monotonic()
            h.proc.send_signal(signal.SIGTERM)
            got.append(sock.recv(4096).decode())
            self.assertEqual(h.proc.wait(timeout=15), 0)
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(got[2], "STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000")
            with open(os.path.join(h.work, "helper.log")) as f:
                log = f.read()
            self.assertIn("service 1 requested, shutting down", log)
            self.assertIn("quorlane started", log, "-debug copies the core's lines into the helper's log")
            self.assertFalse(os.path.exists(h.socket))
            self.assertFalse(controller_answers(port), "the core was closed")
        finally:
            sock.close()

    def test_failed_start_under_systemd(self):
        notify_path = os.path.join(self.tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(notify_path)
        sock.settimeout(15)
        cfg = os.path.join(self.tmp, "bad.json")
        with open(cfg, "w") as f:
            f.write('{"no_such_key": 1}')
        try:
            h = self.start("-static", "-config", cfg, env={"NOTIFY_SOCKET": notify_path}, wait=False)
            self.assertEqual(sock.recv(4096).decode(), "STATUS=starting")
            self.assertEqual(h.proc.wait(timeout=15), 1)
            sock.setblocking(False)
            with self.assertRaises(BlockingIOError):
                sock.recv(4096)  # never reported ready
            with open(os.path.join(h.work, "helper.log")) as f:
                self.assertIn('start: start core: decode config: json: unknown field "no_such_key"\n', f.read())
            self.assertFalse(os.path.exists(h.socket))
        finally:
            sock.close()

    def test_foreground_sigterm(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                h = self.start("-config", self.proxy)
                h.proc.send_signal(signal.SIGHUP)
                h.wait_for("reload requested while the core is stopped; ignoring")
                self.assertIsNone(h.proc.poll(), "SIGHUP does not end the run")
                started = time.monotonic()
                self.assertEqual(h.stop(sig), 0)
                self.assertLess(time.monotonic() - started, 10)
                self.assertIn("shutting down", h.log())
                self.assertFalse(os.path.exists(h.socket))


if __name__ == "__main__":
    suite = sys.argv[1] if len(sys.argv) > 1 else None
    argv = [sys.argv[0]] + ([suite] if suite else [])
    unittest.main(argv=argv, verbosity=2)
