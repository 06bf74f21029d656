#!/usr/bin/env python3
"""Black-box tests of the helper's core rebuilds under load and of its
control calls fed with what a careless or hostile local client sends: open
relays across rebuilds, concurrent pushes, a push during a slow start, the
gateway selection, stops after failures, a state file that cannot be saved,
a flood of refused clients and hostile values in error texts."""

import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from helper_under_test import TIME_SCALE  # noqa: E402
from peers import recv_exactly, socks5_connect, socks5_echo  # noqa: E402
from service_blackbox_test import (EMPTY, GW, GatewayServers, ServiceTest, dpb, dpbg, gateways, pb,  # noqa: E402
                                   pbg)


def open_relay(proxy_port, dest_port):
    """A SOCKS5 relay to the echo server that stays open; one exchange has
    gone through it."""
    s = socks5_connect(proxy_port, dest_port)
    s.sendall(b"ping")
    assert recv_exactly(s, 4) == b"ping"
    return s


class RebuildTest(GatewayServers):
    def test_rebuilds_with_open_relays_keep_the_port(self):
        # Routing additions are stored, so a failed start would be retried
        # without them and reported as their refusal.
        remote = pb.RemoteConfig(direct_domain_suffix=["example.cn"])
        with open(self.template) as f:
            template = json.load(f)
        template["dns"] = {"rules": []}  # the additions have sections to go to
        template["route"]["rules"] = []
        with open(self.template, "w") as f:
            json.dump(template, f)
        h = self.start("-config", self.template)
        c = h.control()
        lists = [gateways(self.de, self.nl), gateways(self.nl, self.de)]
        c.SetGateways(pb.SetGatewaysRequest(gateways=lists[0], selected="de-1", remote=remote, connect=True),
                      timeout=20)
        for i in range(20):
            with self.subTest(rebuild=i):
                relays = [open_relay(self.mixed, self.echo.port) for _ in range(5)]
                try:
                    c.SetGateways(pb.SetGatewaysRequest(gateways=lists[(i + 1) % 2], selected="de-1"), timeout=20)
                finally:
                    for r in relays:
                        r.close()
                s = c.GetSettings(EMPTY, timeout=10)
                self.assertTrue(s.core_running)
                self.assertEqual(s.remote_rejected, "")
                self.assertEqual(socks5_echo(self.mixed, self.echo.port, b"same port"), b"same port")
        self.assertEqual(h.log().count("gateway list changed while connected; rebuilding the core"), 20)
        self.assertNotIn("is taken by another program", h.log())
        self.assertNotIn("core refused the config", h.log())
        self.assertEqual(h.stop(), 0)

    def test_concurrent_pushes(self):
        h = self.start("-config", self.template)
        c = h.control()
        lists = [gateways(self.de, self.nl), gateways(self.nl, self.de)]
        c.SetGateways(pb.SetGatewaysRequest(gateways=lists[0], connect=True), timeout=20)
        failures = []

        def client(n):
            ch = h.channel()
            stub = pbg.TamrikControlStub(ch)
            try:
                for i in range(30):
                    try:
                        stub.SetGateways(pb.SetGatewaysRequest(gateways=lists[(n + i) % 2]), timeout=60)
                    except grpc.RpcError as e:
                        failures.append(e.details())
            finally:
                ch.close()

        threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        self.assertEqual(failures, [])
        self.assertTrue(c.GetSettings(EMPTY, timeout=10).core_running)
        self.assertEqual(socks5_echo(self.mixed, self.echo.port, b"still here"), b"still here")
        self.assertEqual(h.stop(), 0)

    def test_push_during_a_slow_start_reaches_the_core(self):
        # The template comes through a pipe that the test feeds only after a
        # while, so the first start is still under way when the push lands.
        fifo = os.path.join(self.tmp, "slow.json")
        os.mkfifo(fifo)
        with open(self.template) as f:
            text = f.read().encode()
        feeding = threading.Event()
        stop = threading.Event()

        def feed():
            # One whole template per read of the pipe: the reader has read
            # to its end before the pipe is opened again.
            feeding.wait()
            while not stop.is_set():
                fd = os.open(fifo, os.O_WRONLY)
                try:
                    if not stop.is_set():
                        os.write(fd, text)
                finally:
                    os.close(fd)
                time.sleep(0.2)

        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        h = self.start("-config", fifo)
        c = h.control()
        results = {}

        def call(name, request):
            try:
                c.SetGateways(request, timeout=30)
                results[name] = "ok"
            except grpc.RpcError as e:
                results[name] = e.details()

        first = threading.Thread(target=call, args=("connect", pb.SetGatewaysRequest(
            gateways=gateways(self.de), connect=True)))
        first.start()
        time.sleep(0.3)  # the start reads the template
        push = threading.Thread(target=call, args=("push", pb.SetGatewaysRequest(gateways=gateways(self.nl))))
        push.start()
        time.sleep(0.3)
        feeding.set()
        first.join(timeout=30)
        push.join(timeout=30)
        stop.set()
        try:  # unblocks a feeder waiting for a reader
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        except OSError:
            pass
        self.assertEqual(results, {"connect": "ok", "push": "ok"})
        s = c.GetSettings(EMPTY, timeout=10)
        self.assertEqual((list(s.gateway_tags), s.core_running), (["nl-1"], True))
        self.assertEqual(self.carried_by(), "b", "the core runs the pushed gateways")
        self.assertEqual(h.stop(), 0)

    def test_the_core_follows_the_helpers_selection(self):
        h = self.start("-config", self.template)
        c = h.control()
        d = dpbg.StartedServiceStub(h._ch)
        both = gateways(self.de, self.nl)
        c.SetGateways(pb.SetGatewaysRequest(gateways=both, selected="Netherlands", connect=True), timeout=20)
        self.assertEqual(self.carried_by(), "b")
        steps = [
            ("a choice in the core", lambda: d.SelectOutbound(
                dpb.SelectOutboundRequest(groupTag="proxy", outboundTag="de-1"), timeout=10), "a", "Netherlands"),
            ("the same selection pushed again", lambda: c.SetGateways(
                pb.SetGatewaysRequest(gateways=both, selected="Netherlands"), timeout=20), "b", "Netherlands"),
            ("a choice in the core", lambda: d.SelectOutbound(
                dpb.SelectOutboundRequest(groupTag="proxy", outboundTag="de-1"), timeout=10), "a", "Netherlands"),
            ("a rebuild with the stored choice in the cache", lambda: c.SetGateways(
                pb.SetGatewaysRequest(gateways=gateways(self.nl, self.de), selected="Netherlands"), timeout=20),
             "b", "Netherlands"),
            ("another selection", lambda: c.SetGateways(
                pb.SetGatewaysRequest(gateways=gateways(self.nl, self.de), selected="de-1"), timeout=20),
             "a", "de-1"),
        ]
        for name, step, carrier, selected in steps:
            with self.subTest(step=name):
                step()
                self.assertEqual(self.carried_by(), carrier)
                self.assertEqual(c.GetSettings(EMPTY, timeout=10).selected, selected)
        # A forgotten subscription leaves no choice behind: the next one
        # starts on its first gateway.
        c.ForgetSubscription(EMPTY, timeout=10)
        c.SetGateways(pb.SetGatewaysRequest(gateways=gateways(self.nl, self.de), connect=True), timeout=20)
        self.assertEqual(self.carried_by(), "b")
        self.assertEqual(h.stop(), 0)


class FailureTest(ServiceTest):
    def refused_template(self):
        bad = os.path.join(self.tmp, "refused.json")
        with open(bad, "w") as f:
            f.write('{"outbounds": [{"type": "trojan", "tag": "proxy", "no_such_key": 1}]}')
        return bad

    def status(self, h):
        return next(dpbg.StartedServiceStub(h._ch).SubscribeServiceStatus(EMPTY, timeout=10))

    def test_stop_after_a_failed_start_is_idle(self):
        h = self.start("-config", self.refused_template())
        c = h.control()
        d = dpbg.StartedServiceStub(h._ch)
        for stop in (lambda: d.StopService(EMPTY, timeout=10), lambda: c.ForgetSubscription(EMPTY, timeout=10)):
            with self.assertRaises(grpc.RpcError):
                c.SetGateways(pb.SetGatewaysRequest(gateways=GW, connect=True), timeout=20)
            self.assertEqual(self.status(h).status, 4, "FATAL")
            stop()
            st = self.status(h)
            self.assertEqual((st.status, st.errorMessage), (0, ""), "IDLE")
            self.assertFalse(c.GetSettings(EMPTY, timeout=10).core_running)
        self.assertEqual(h.stop(), 0)

    def test_a_failed_save_changes_nothing(self):
        h = self.start("-config", self.proxy)
        c = h.control()
        c.SetGateways(pb.SetGatewaysRequest(gateways=GW, selected="de-1"), timeout=10)
        # A directory in the file's place: every save fails as on a full disk.
        path = os.path.join(h.work, "state.json")
        os.remove(path)
        os.makedirs(os.path.join(path, "blocker"))
        calls = [
            lambda: c.SetGateways(pb.SetGatewaysRequest(gateways=gateways(
                {"tag": "fr-1", "address": "192.0.2.7", "port": 443})), timeout=10),
            lambda: c.SetAutoConnect(pb.SetAutoConnectRequest(enabled=True), timeout=10),
            lambda: c.SetMode(pb.SetModeRequest(mode="proxy"), timeout=10),
            lambda: c.ForgetSubscription(EMPTY, timeout=10),
        ]
        for call in calls:
            with self.assertRaises(grpc.RpcError) as cm:
                call()
            self.assertEqual(cm.exception.code(), grpc.StatusCode.INTERNAL)
            self.assertTrue(cm.exception.details().startswith("persist state: "), cm.exception.details())
            s = c.GetSettings(EMPTY, timeout=10)
            self.assertEqual((list(s.gateway_tags), s.selected, s.auto_connect), (["de-1", "nl-1"], "Germany", False))
        shutil.rmtree(path)
        c.SetAutoConnect(pb.SetAutoConnectRequest(enabled=True), timeout=10)
        self.assertEqual([g["tag"] for g in self.state(h)["gateways"]], ["de-1", "nl-1"])
        self.assertNotIn("mode", self.state(h), "the refused mode was never stored")
        self.assertEqual(h.stop(), 0)

    def test_a_flood_of_refused_clients_is_logged_briefly(self):
        h = self.start("-config", self.proxy)
        script = ("import socket,sys\n"
                  "for _ in range(2000):\n"
                  "    s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                  "    try: s.recv(1)\n"
                  "    except OSError: pass\n"
                  "    s.close()\n")
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                            script, h.socket], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        time.sleep(0.2)
        lines = [line for line in h.log().splitlines() if "refused a client with uid 65534" in line]
        self.assertGreaterEqual(len(lines), 1)
        self.assertLessEqual(len(lines), 2, lines)
        self.assertEqual(h.control().GetSettings(EMPTY, timeout=10).mode, "proxy", "others are still served")
        self.assertEqual(h.stop(), 0)

    def test_hostile_values_in_error_texts(self):
        h = self.start("-config", self.proxy)
        c = h.control()
        cases = [
            ({"tag": "x" * (1 << 20) + "!", "address": "192.0.2.1", "port": 1},
             'gateway 0: invalid tag "' + "x" * 256 + '..."'),
            ({"tag": "a", "address": "127.0.0.1\0evil", "port": 1},
             'gateway a: "127.0.0.1\\x00evil" is neither an IP nor a hostname'),
        ]
        for gateway, text in cases:
            with self.subTest(text=text[:40]):
                with self.assertRaises(grpc.RpcError) as cm:
                    c.SetGateways(pb.SetGatewaysRequest(gateways=gateways(gateway)), timeout=20)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
                self.assertEqual(cm.exception.details(), text)
        self.assertFalse(os.path.exists(os.path.join(h.work, "state.json")), "nothing stored")
        self.assertEqual(h.stop(), 0)

    def test_hostile_configurations(self):
        # A static configuration is read by the core's own reader: values
        # in its errors are escaped and cut short, and a second document
        # behind the first is a syntax error.
        cases = [
            ('{"outbounds": [{"type": "di\\u0000rect"}]}',
             'start core: decode config: unknown outbound type: di\\x00rect'),
            ('{"outbounds": [{"type": "' + "t" * (10 << 20) + '"}]}',
             "start core: decode config: unknown outbound type: " + "t" * 256 + "..."),
            ('{"outbounds": []}\n{"outbounds": []}',
             "start core: decode config: parse error: syntax error while parsing value - unexpected '{'; "
             "expected end of input: "
             "row 2, column 0"),
        ]
        for i, (document, text) in enumerate(cases):
            with self.subTest(case=i):
                cfg = os.path.join(self.tmp, "static-%d.json" % i)
                with open(cfg, "w") as f:
                    f.write(document)
                h = self.start("-static", "-config", cfg, wait=False)
                self.assertEqual(h.proc.wait(timeout=60 * TIME_SCALE), 1)
                log = h.log()
                self.assertTrue(log.endswith("corvane-helper: " + text + "\n"), log[-400:])
                self.assertLess(len(log), 8192)


if __name__ == "__main__":
    suite = sys.argv[1] if len(sys.argv) > 1 else None
    argv = [sys.argv[0]] + ([suite] if suite else [])
    unittest.main(argv=argv, verbosity=2)
