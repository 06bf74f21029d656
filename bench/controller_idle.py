#!/usr/bin/python3
"""What the controller's connection stream costs: a helper core relays
CONNS idle connections (SOCKS5 through its mixed inbound to a loopback
server that holds them), first with no dashboard open, then with STREAMS
WebSocket clients on "/connections" at the default interval (1 s). Prints
the core's share of one core and its resident memory in both phases.

Usage: controller_idle.py CORVANE_HELPER [SECONDS] [CONNS] [STREAMS]
Needs Debian's python3-websockets."""

import asyncio
import json
import os
import resource
import socket
import sys
import tempfile
import threading
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
from helper_under_test import Helper  # noqa: E402
from peers import free_port, socks5_connect, wait_listening  # noqa: E402

HELPER = sys.argv[1]
SPAN = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
CONNS = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
STREAMS = int(sys.argv[4]) if len(sys.argv) > 4 else 10
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def measure(pid, span):
    cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(span)
    return (cpu_seconds(pid) - cpu) / (time.monotonic() - start) * 100.0, rss_mib(pid)


async def stream(url, stop, counts, index):
    async with websockets.connect(url, max_size=None) as ws:
        while not stop.is_set():
            try:
                message = await asyncio.wait_for(ws.recv(), 0.5)
            except asyncio.TimeoutError:
                continue
            counts[index] += 1
            if counts[index] == 1:
                assert len(json.loads(message)["connections"]) >= CONNS


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    tmp = tempfile.mkdtemp(prefix="controller-idle-")
    socks, api = free_port(), free_port()
    with open(os.path.join(tmp, "core.json"), "w") as f:
        json.dump({"log": {"level": "warn"},
                   "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": socks}],
                   "outbounds": [{"type": "direct", "tag": "direct"}],
                   "experimental": {"clash_api": {"external_controller": "127.0.0.1:%d" % api}}}, f)
    upstream = socket.socket()
    upstream.bind(("127.0.0.1", 0))
    upstream.listen(4096)
    held = []
    threading.Thread(target=lambda: [held.append(upstream.accept()[0]) for _ in range(CONNS)], daemon=True).start()
    helper = Helper(tmp, "-static", "-config", os.path.join(tmp, "core.json"), name="controller-idle", wait=False,
                    binary=HELPER)
    try:
        if not (wait_listening(socks) and wait_listening(api)):
            sys.exit("the helper did not listen")
        clients = [socks5_connect(socks, upstream.getsockname()[1]) for _ in range(CONNS)]
        time.sleep(2)
        idle_cpu, idle_rss = measure(helper.proc.pid, SPAN)

        stop = threading.Event()
        counts = [0] * STREAMS
        url = "ws://127.0.0.1:%d/connections" % api

        def run_streams():
            async def all_streams():
                await asyncio.gather(*(stream(url, stop, counts, i) for i in range(STREAMS)))
            asyncio.run(all_streams())
        runner = threading.Thread(target=run_streams)
        runner.start()
        time.sleep(2)
        stream_cpu, stream_rss = measure(helper.proc.pid, SPAN)
        stop.set()
        runner.join()
        print("core with %d idle relayed connections, %.0f s each:" % (CONNS, SPAN))
        print("  no dashboard stream:      %5.2f %% of one core, %6.1f MiB resident" % (idle_cpu, idle_rss))
        print("  %2d streams at 1 s:        %5.2f %% of one core, %6.1f MiB resident (%d snapshots read)"
              % (STREAMS, stream_cpu, stream_rss, sum(counts)))
        print("  cost of one stream:       %5.3f %% of one core" % ((stream_cpu - idle_cpu) / STREAMS))
        for c in clients:
            c.close()
    finally:
        helper.stop(timeout=20, check=False)
        for c in held:
            c.close()
        upstream.close()


if __name__ == "__main__":
    main()
