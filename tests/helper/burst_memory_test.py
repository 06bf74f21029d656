#!/usr/bin/env python3
"""Memory of the helper's core after bursts of idle connections through its
mixed inbound: once the first burst has come and gone, further bursts of the
same kind leave next to nothing behind, whether their connections were
relayed to a local echo or closed while the inbound still waited for their
handshake."""

import asyncio
import json
import os
import resource
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from helper_under_test import TIME_SCALE, Helper  # noqa: E402
from peers import free_port, wait_listening  # noqa: E402

BURST = 1200          # connections per burst: more sockets than a burst's release needs
MORE_BURSTS = 10      # after the first
BOUND_KIB = 2048      # what they may add together: room for the threads' allocator caches, which fill over the first few
KIB = 1024


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


async def settled_rss(pid, timeout=15.0):
    """RSS once it has not fallen for a second and a half: a burst's memory
    is released as it falls and once more a second later. The echo goes on
    serving meanwhile."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    low, since = rss_kib(pid), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < 1.5:
        await asyncio.sleep(0.05)
        now = rss_kib(pid)
        if now < low - 16:
            low, since = now, time.monotonic()
    return rss_kib(pid)


# The echo and the SOCKS5 opener are asyncio's, not the shared blocking
# ones: a burst holds 1,200 connections open at once on one event loop.
async def echo(reader, writer):
    try:
        while data := await reader.read(4096):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


async def open_relayed(socks_port, echo_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", socks_port)
    writer.write(b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo_port))
    greeting = await reader.readexactly(2)
    reply = await reader.readexactly(10)
    if greeting != b"\x05\x00" or reply[1] != 0:
        raise AssertionError("SOCKS refused: %r %r" % (greeting, reply))
    # A byte each way, so both directions of the relay have run.
    writer.write(b"x")
    await reader.readexactly(1)
    return writer


async def open_unspoken(socks_port, echo_port):
    # Connected, nothing sent: the inbound waits for the first byte.
    _, writer = await asyncio.open_connection("127.0.0.1", socks_port)
    return writer


async def bursts(pid, socks_port, open_one):
    """RSS after the first burst, and once more bursts have gone, waited for
    until under the bound (or the time-out)."""
    server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
    echo_port = server.sockets[0].getsockname()[1]
    limit = asyncio.Semaphore(400)

    async def one():
        async with limit:
            return await open_one(socks_port, echo_port)

    async def burst():
        writers = await asyncio.gather(*[one() for _ in range(BURST)])
        await asyncio.sleep(0.2)
        for w in writers:
            w.close()
        await asyncio.gather(*[w.wait_closed() for w in writers], return_exceptions=True)

    try:
        await burst()
        first = await settled_rss(pid)
        for _ in range(MORE_BURSTS):
            await burst()
        deadline = time.monotonic() + 30 * TIME_SCALE
        while rss_kib(pid) > first + BOUND_KIB and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        return first, rss_kib(pid)
    finally:
        server.close()


class BurstMemoryTest(unittest.TestCase):
    def setUp(self):
        if TIME_SCALE != 1:
            self.skipTest("sanitizer allocators keep freed memory their own way")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4 * BURST:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8 * BURST), hard))
        self.tmp = tempfile.TemporaryDirectory(prefix="burst-memory-")
        self.addCleanup(self.tmp.cleanup)

    def start_helper(self):
        socks_port = free_port()
        config = os.path.join(self.tmp.name, "core.json")
        with open(config, "w") as f:
            json.dump({"log": {"level": "warn"},
                       "inbounds": [{"type": "mixed", "tag": "mixed", "listen": "127.0.0.1",
                                     "listen_port": socks_port}],
                       "outbounds": [{"type": "direct", "tag": "direct"}]}, f)
        # On two CPUs the core's I/O pool has its two threads from the start:
        # a pool that grows under the load of a busy machine adds threads,
        # each with its own heap, while the bursts run.
        cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
        helper = Helper(self.tmp.name, "-static", "-config", config, name="burst-memory", wait=False,
                        prefix=("taskset", "-c", cpus))
        self.addCleanup(helper.stop, check=False)
        helper.wait_for("core running from %s" % config, 15 * TIME_SCALE)
        self.assertTrue(wait_listening(socks_port, 15 * TIME_SCALE), "the mixed inbound never listened")
        return helper.proc.pid, socks_port

    def check_bursts(self, open_one):
        pid, socks_port = self.start_helper()
        base = asyncio.run(settled_rss(pid))
        first, last = asyncio.run(bursts(pid, socks_port, open_one))
        print("\n%s: RSS %d KiB at start, %d after the first burst, %d after %d more"
              % (self.id(), base, first, last, MORE_BURSTS))
        self.assertLessEqual(last - first, BOUND_KIB, "%d more bursts kept %d KiB" % (MORE_BURSTS, last - first))

    def test_relayed_connections(self):
        self.check_bursts(open_relayed)

    def test_connections_closed_before_their_handshake(self):
        self.check_bursts(open_unspoken)


if __name__ == "__main__":
    unittest.main()
