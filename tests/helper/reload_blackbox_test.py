#!/usr/bin/env python3
"""Black-box tests of the helper's reload and restart with a local SOCKS
port that has carried traffic: connections that linger in TIME_WAIT on the
port (the far end closed them, so the proxy's side closed first) must not
stop the next core from listening on it, and relays that a reload or stop
cuts are reset at both ends, so that no cut transfer looks complete."""

import json
import os
import resource
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import service_blackbox_test as svc  # noqa: E402  (the helper driver)
from peers import recv_exactly, socks5_connect  # noqa: E402

RELAYS = 500


class Upstream:
    """A loopback server: `answer` replies to one line and closes first;
    otherwise it keeps every connection open until stopped."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.listener.settimeout(0.1)
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            if self.answer:
                conn.settimeout(5)
                try:
                    conn.recv(1024)
                    conn.sendall(b"answer")
                except OSError:
                    pass
                conn.close()
            else:
                self.held.append(conn)

    def stop(self):
        self.stopped = True
        self.thread.join()
        for c in self.held:
            c.close()
        self.listener.close()


def ends_with_reset(sock):
    """Reads to the end of `sock`: True on a reset, False on end of stream."""
    sock.settimeout(10)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        return True
    return False


def fetch(proxy_port, upstream):
    """One request through the proxy whose far end closes after answering."""
    s = socks5_connect(proxy_port, upstream.port)
    s.sendall(b"question\n")
    data = b""
    while True:
        chunk = s.recv(1024)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


# FIN_WAIT1, FIN_WAIT2, TIME_WAIT: what is left of connections whose local
# side closed first.
LINGERING = {"04", "05", "06"}


def lingering_on(port):
    """Connections whose local port is `port` and whose local side closed first."""
    count = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state = fields[1], fields[3]
                    if int(local.rsplit(":", 1)[1], 16) == port and state in LINGERING:
                        count += 1
        except FileNotFoundError:
            pass
    return count


def write_socks_config(path, port):
    with open(path, "w") as f:
        json.dump({"log": {"level": "info"},
                   "inbounds": [{"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": port}],
                   "outbounds": [{"type": "direct", "tag": "direct"}]}, f)


class ReloadTest(svc.ServiceTest):
    def start_socks(self):
        return self.start_static(write_socks_config, "socks.json")

    def test_reload_after_traffic_the_far_end_closed(self):
        upstream = Upstream(answer=True)
        self.addCleanup(upstream.stop)
        h, cfg, port = self.start_socks()
        for _ in range(3):
            self.assertEqual(fetch(port, upstream), b"answer")
        self.assertGreater(lingering_on(port), 0, "the proxy's side closed first, so connections linger on its port")
        runs = h.log().count("core running from")
        h.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 15
        while h.log().count("core running from") == runs and "reload: " not in h.log():
            self.assertLess(time.monotonic(), deadline, h.log())
            time.sleep(0.05)
        self.assertNotIn("reload: ", h.log())
        self.assertNotIn("Address already in use", h.log())
        self.assertEqual(fetch(port, upstream), b"answer")
        self.assertEqual(h.stop(), 0)

    def test_restart_right_after_sigterm_with_open_relays(self):
        # Two descriptors per relay in the helper and in this process.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, max(soft, 4 * RELAYS + 256))
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        holder = Upstream(answer=False)
        self.addCleanup(holder.stop)
        h, cfg, port = self.start_socks()
        relays = [socks5_connect(port, holder.port) for _ in range(RELAYS)]
        self.addCleanup(lambda: [r.close() for r in relays])
        self.assertEqual(h.stop(), 0)
        ended = [i for i, r in enumerate(relays) if not ends_with_reset(r)]
        self.assertEqual(ended, [], "relays the stop cut ended as if complete")

        again = self.start("-static", "-config", cfg)
        again.wait_for("core running from %s" % cfg)
        self.assertNotIn("Address already in use", again.log())
        answering = Upstream(answer=True)
        self.addCleanup(answering.stop)
        self.assertEqual(fetch(port, answering), b"answer")
        self.assertEqual(again.stop(), 0)

    def test_reload_resets_relays_cut_mid_transfer(self):
        holder = Upstream(answer=False)
        self.addCleanup(holder.stop)
        h, cfg, port = self.start_socks()
        part = b"d" * 49152  # of a 64 KiB transfer
        pairs = []
        for i in range(20):
            client = socks5_connect(port, holder.port)
            self.addCleanup(client.close)
            deadline = time.monotonic() + 5
            while len(holder.held) <= i:
                self.assertLess(time.monotonic(), deadline, "the relay did not reach the server")
                time.sleep(0.01)
            server = holder.held[i]
            server.settimeout(10)
            # Half of the relays are cut in a download, half in an upload.
            sender, receiver = (server, client) if i % 2 == 0 else (client, server)
            sender.sendall(part)
            self.assertEqual(recv_exactly(receiver, len(part)), part)
            pairs.append((client, server))
        runs = h.log().count("core running from")
        h.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 15
        while h.log().count("core running from") == runs:
            self.assertLess(time.monotonic(), deadline, h.log())
            time.sleep(0.05)
        for i, (client, server) in enumerate(pairs):
            self.assertTrue(ends_with_reset(client), "client of relay %d saw a clean end" % i)
            self.assertTrue(ends_with_reset(server), "server of relay %d saw a clean end" % i)
        self.assertEqual(h.stop(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
