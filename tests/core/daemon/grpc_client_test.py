#!/usr/bin/env python3
"""Drives daemon.StartedService over a Unix socket with grpcio and the
stubs of tests/support/control_api.py: start, status through
STARTING to STARTED, logs, the clash mode through the real controller and
cache file, reload, stop, and the "invalid argument" refusal."""
import argparse
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "support"))
import control_api  # noqa: E402

DEADLINE = 60  # seconds for the whole run


class Streamer:
    """Reads a server stream on a thread of its own into a queue."""

    def __init__(self, call):
        self.call = call
        self.items = queue.Queue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            for item in self.call:
                self.items.put(item)
        except Exception as err:  # the stream ends with its cancellation
            self.items.put(err)

    def next(self, timeout=10):
        item = self.items.get(timeout=timeout)
        if isinstance(item, Exception):
            raise item
        return item

    def cancel(self):
        self.call.cancel()
        self.thread.join(5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    # A sanitizer's allocator reports no heap figures, so the memory sample
    # is 0 there.
    parser.add_argument("--sanitized", action="store_true")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="daemon-client-")
    import grpc
    api = control_api.stubs()
    pb, pb_grpc = api.dpb, api.dpbg

    socket_path = os.path.join(work, "daemon.sock")
    config_path = os.path.join(work, "config.json")
    with open(config_path, "w") as f:
        # Test-registered outbound types (the core has no inbound yet that
        # could relay a connection); the real controller and cache file,
        # with a route rule per clash mode so that the mode can change.
        json.dump({
            "log": {"level": "debug"},
            "outbounds": [{"type": "test", "tag": "a"}, {"type": "test", "tag": "b"},
                          {"type": "selector", "tag": "pick", "outbounds": ["a", "b"]}],
            "route": {"rules": [{"clash_mode": "Global", "outbound": "a"},
                                {"clash_mode": "Direct", "outbound": "b"}]},
            "experimental": {"clash_api": {"default_mode": "Rule"},
                             "cache_file": {"enabled": True, "path": os.path.join(work, "cache.db")}},
        }, f)

    host = subprocess.Popen([args.host, socket_path, config_path], stdout=subprocess.PIPE)
    timer = threading.Timer(DEADLINE, lambda: os.kill(host.pid, signal.SIGKILL))
    timer.start()
    failures = []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what)
        if not cond:
            failures.append(what)

    try:
        assert host.stdout.readline().strip() == b"listening"
        channel = grpc.insecure_channel("unix:" + socket_path)
        grpc.channel_ready_future(channel).result(timeout=10)
        stub = pb_grpc.StartedServiceStub(channel)
        empty = api.EMPTY
        S = pb.ServiceStatus

        # The refusal of an operation that needs a running core.
        try:
            stub.GetClashModeStatus(empty, timeout=5)
            check(False, "GetClashModeStatus while idle is refused")
        except grpc.RpcError as err:
            check(err.code() == grpc.StatusCode.UNKNOWN and err.details() == "invalid argument",
                  "GetClashModeStatus while idle: Unknown \"invalid argument\" (%s %r)" % (err.code(), err.details()))
        check(stub.GetStartedAt(empty, timeout=5).startedAt == -62135596800000, "GetStartedAt before a start")

        statuses = Streamer(stub.SubscribeServiceStatus(empty))
        check(statuses.next().status == S.IDLE, "first status IDLE")

        stub.ReloadService(empty, timeout=10)  # the host starts its configuration
        check([statuses.next().status, statuses.next().status] == [S.STARTING, S.STARTED],
              "start: STARTING then STARTED")
        check(stub.GetStartedAt(empty, timeout=5).startedAt > 0, "GetStartedAt after the start")
        check(stub.GetDefaultLogLevel(empty, timeout=5).level == pb.DEBUG, "default log level debug")

        logs = Streamer(stub.SubscribeLog(empty))
        first = logs.next()
        lines = [m.message for m in first.messages]
        check(first.reset and any("quorlane started" in l for l in lines), "log snapshot holds the start line")

        groups = Streamer(stub.SubscribeGroups(empty))
        g = groups.next()
        check(len(g.group) == 1 and g.group[0].tag == "pick" and g.group[0].selected == "a", "groups listed")
        stub.SelectOutbound(pb.SelectOutboundRequest(groupTag="pick", outboundTag="b"), timeout=5)
        check(groups.next().group[0].selected == "b", "selection reaches the group stream")
        try:
            stub.SelectOutbound(pb.SelectOutboundRequest(groupTag="pick", outboundTag="zz"), timeout=5)
            check(False, "unknown member refused")
        except grpc.RpcError as err:
            check(err.details() == "outbound not found in selector: zz", "unknown member refused")

        modes = Streamer(stub.SubscribeClashMode(empty))
        check(modes.next().mode == "Rule", "clash mode stream starts with the default mode")
        mode_status = stub.GetClashModeStatus(empty, timeout=5)
        check(list(mode_status.modeList) == ["Rule", "Global", "Direct"],
              "mode list from the route rules (%s)" % list(mode_status.modeList))
        stub.SetClashMode(pb.ClashMode(mode="global"), timeout=5)
        check(stub.GetClashModeStatus(empty, timeout=5).currentMode == "Global", "clash mode switched")
        check(modes.next().mode == "Global", "mode change reaches the clash mode stream")
        modes.cancel()

        conns = Streamer(stub.SubscribeConnections(pb.SubscribeConnectionsRequest(interval=0)))
        c0 = conns.next()
        check(c0.reset and len(c0.events) == 0, "connection stream starts with an empty reset")
        status = Streamer(stub.SubscribeStatus(pb.SubscribeStatusRequest(interval=50_000_000)))
        s0 = status.next()
        check(s0.trafficAvailable and s0.tasks >= 1 and (s0.memory > 0 or args.sanitized),
              "status sample (%d bytes, %d tasks)" % (s0.memory, s0.tasks))
        status.cancel()

        stub.ReloadService(empty, timeout=10)
        # The three changes may come faster than the stream sends them: a
        # status offered while the subscription's two places are taken is
        # lost, so what arrives is those three in order with some left out,
        # and a new subscription starts with the status the reload ended in.
        seen = []
        while not seen or seen[-1] != S.STARTED:
            try:
                seen.append(statuses.next(timeout=2).status)
            except queue.Empty:
                break
        order = [S.STOPPING, S.STARTING, S.STARTED]
        check(seen and all(s in order for s in seen) and [s for s in order if s in seen] == seen,
              "reload: STOPPING, STARTING, STARTED in order (%s)" % seen)
        def current_status():
            fresh = Streamer(stub.SubscribeServiceStatus(empty))
            status = fresh.next().status
            fresh.cancel()
            return status
        deadline = time.time() + 10
        while current_status() != S.STARTED and time.time() < deadline:
            time.sleep(0.05)
        check(current_status() == S.STARTED, "STARTED after the reload")
        # The log stream is reset and then carries the new core's lines.
        got_reset = False
        deadline = time.time() + 10
        while time.time() < deadline:
            batch = logs.next()
            if batch.reset:
                got_reset = True
                lines = []
            lines += [m.message for m in batch.messages]
            if got_reset and any("quorlane started" in l for l in lines):
                break
        check(got_reset and any("quorlane started" in l for l in lines), "log reset, then the new core's lines")
        c1 = conns.next()
        check(c1.reset, "connection stream restarts with a reset after the rebuild")
        check(stub.GetClashModeStatus(empty, timeout=5).currentMode == "Global",
              "clash mode kept across the reload by the cache file")

        stub.StopService(empty, timeout=10)
        seen = [statuses.next().status for _ in range(2)]
        check(seen == [S.STOPPING, S.IDLE], "stop: STOPPING, IDLE (%s)" % seen)
        try:
            stub.StopService(empty, timeout=5)
            check(False, "second stop refused")
        except grpc.RpcError as err:
            check(err.code() == grpc.StatusCode.UNKNOWN and err.details() == "invalid argument",
                  "second stop: Unknown \"invalid argument\"")
        try:
            stub.SetSystemProxyEnabled(pb.SetSystemProxyEnabledRequest(enabled=True), timeout=5)
            check(False, "system proxy refused")
        except grpc.RpcError as err:
            check(err.details() == "config has no local proxy inbound to point the system proxy at",
                  "system proxy error passed on unchanged")
        for stream in (statuses, logs, groups, conns):
            stream.cancel()
        channel.close()
    finally:
        host.send_signal(signal.SIGTERM)
        try:
            rc = host.wait(10)
        except subprocess.TimeoutExpired:
            host.kill()
            rc = host.wait()
        timer.cancel()
        check(rc == 0, "host ended cleanly (rc %s)" % rc)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
