#!/usr/bin/env python3
"""CPU that tamrik-desktop and its web processes use while the window sits
idle with the real page: the page polls the helper's status on its timer
and draws nothing new. Runs under tests/desktop/with_display.sh.

Usage: with_display.sh python3 frontend_idle.py TAMRIK_DESKTOP [SECONDS]
Prints the share of one core used over the measured span, by process.
No helper answers the control socket, so the page shows its helper banner
and polls every 5 s."""

import os
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1]
SPAN = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
TICK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """pid and every descendant."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    """CPU seconds by process name."""
    out = {}
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
            name = head.split("(", 1)[1]
            out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            pass
    return out


def measure(env_extra):
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, TAMRIK_TEST_API_ADDRESS="https://127.0.0.1:1",
                   TAMRIK_TEST_BOOTSTRAP_URL="https://127.0.0.1:1/b",
                   TAMRIK_TEST_UPDATE_ENDPOINT="https://127.0.0.1:1/latest.json", APPDATA=work, **env_extra)
        app = subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(8)  # start-up and first draw
            pids = tree(app.pid)
            before, started = cpu_seconds(pids), time.monotonic()
            time.sleep(SPAN)
            after, span = cpu_seconds(pids), time.monotonic() - started
            return {name: (after[name] - before.get(name, 0)) / span for name in after}
        finally:
            app.terminate()
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()


def main():
    with tempfile.TemporaryDirectory() as sock_dir:
        shares = measure({"TAMRIK_HELPER_SOCKET": os.path.join(sock_dir, "none.sock")})
    parts = ", ".join("%s %.2f %%" % (name, share * 100) for name, share in sorted(shares.items()))
    print("idle with the helper banner: %.2f %% of one core in all (%s)" % (sum(shares.values()) * 100, parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
