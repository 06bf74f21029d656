#!/usr/bin/env python3
"""tamrik-desktop as the user meets it, under a virtual display with a
window manager, a session bus and a StatusNotifierItem watcher: the window
and its page, the legacy autostart entry, the tray menu over D-Bus and its
connect item reaching a real helper, closing, a second start and quitting.

Usage: blackbox_test.py TAMRIK_DESKTOP LOSE_WATCHER_LOOKUP CORVANE_HELPER TAMRIK_DESKTOP_COMMANDS
(run through with_display.sh; the second is the preload fixture that makes
the tray library's first watcher lookup go unanswered; the last is the
headless command entry, used to push the helper its gateways)
Set TAMRIK_SCREENSHOT to a path to keep a screenshot of the connected window."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from helper_under_test import Helper, helper_env  # noqa: E402
from peers import Microsocks, free_port, write_socks_gateway_template  # noqa: E402

BINARY = sys.argv[1]
LOSE_WATCHER_LOOKUP = sys.argv[2]
HELPER = sys.argv[3]
COMMANDS = sys.argv[4]
PAGE_COLOUR = "#0F0D0B"  # the page's background once its stylesheet is in
# The subscription service's and the release manifest's addresses: closed
# loopback ports, so that the page's requests fail at once and nothing
# leaves the machine (honoured by test builds).
SERVICE_ENV = {"TAMRIK_TEST_API_ADDRESS": "https://127.0.0.1:1",
               "TAMRIK_TEST_BOOTSTRAP_URL": "https://127.0.0.1:1/bootstrap.json",
               "TAMRIK_TEST_UPDATE_ENDPOINT": "https://127.0.0.1:1/latest.json"}
failures = []
# Sanitizer builds run the programs several times slower; every wait on
# them is stretched by this factor.
TIME_SCALE = float(os.environ.get("CORVANE_TIME_SCALE", "1"))


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(*cmd, timeout=10):
    if any(arg is None for arg in cmd):
        return None
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout if r.returncode == 0 else None


def wait_for(fn, timeout=15.0, step=0.1):
    deadline = time.monotonic() + timeout * TIME_SCALE
    while True:
        value = fn()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def window():
    out = run("xwininfo", "-name", "Corvane")
    if not out:
        return None
    info = {}
    for key, name in [("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                      ("width", "Width"), ("height", "Height")]:
        m = re.search(name + r":\s+(-?\d+)", out)
        info[key] = int(m.group(1)) if m else None
    m = re.search(r"Window id: (0x[0-9a-f]+)", out)
    info["id"] = m.group(1) if m else None
    info["mapped"] = "IsViewable" in out
    return info


def pixel(x, y):
    out = run("import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-")
    m = re.search(r"#[0-9A-Fa-f]{6}", out or "")
    return m.group(0).upper() if m else None


def gdbus(dest, path, method, *args):
    return run("gdbus", "call", "--session", "--dest", dest, "--object-path", path,
               "--method", method, "--", *args)


def bus_pid(name):
    out = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
    m = re.search(r"\(uint32 (\d+),\)", out or "")
    return int(m.group(1)) if m else None


def tray_item(pid):
    """Bus name and object path of the tray item that process `pid`
    registered, once the watcher lists it and it answers."""
    out = gdbus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                "RegisteredStatusNotifierItems")
    # An item of an earlier start may still be listed until the watcher
    # notices that its owner is gone.
    for name in re.findall(r"'([^']+)'", out or ""):
        bus, path = (name.split("/", 1) + [""])[:2]
        if bus_pid(bus) != pid:
            continue
        if path:
            return bus, "/" + path
        intro = run("gdbus", "introspect", "--session", "--dest", bus, "--object-path",
                    "/org/ayatana/NotificationItem") or ""
        nodes = re.findall(r"node (\w+)", intro)
        if nodes:
            return bus, "/org/ayatana/NotificationItem/" + nodes[0]
    return None


def item_property(item, prop):
    out = gdbus(item[0], item[1], "org.freedesktop.DBus.Properties.Get",
                "org.kde.StatusNotifierItem", prop)
    m = re.search(r"<(?:objectpath )?'(.*)'>", out or "")
    return m.group(1) if m else None


def menu(item):
    """[(id, label or '-' for a separator)] of the tray menu."""
    path = item_property(item, "Menu")
    out = gdbus(item[0], path, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]") if path else ""
    out = out or ""
    entries = []
    for m in re.finditer(r"\((\d+), \{([^{}]*)\}, (?:@av )?\[\]\)", out):
        props = m.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        if "'type': <'separator'>" in props:
            entries.append((int(m.group(1)), "-"))
        elif label:
            entries.append((int(m.group(1)), label.group(1)))
    return path, entries


def click(item, label):
    path, entries = menu(item)
    ids = [i for i, text in entries if text == label]
    if not ids:
        return False
    return gdbus(item[0], path, "com.canonical.dbusmenu.Event", str(ids[0]), "clicked",
                 "<int32 0>", "0") is not None


def labels(item):
    entries = menu(item)[1]
    return [text for _, text in entries]


HELPER_ENV = {}


class HelperWithGateway:
    """corvane-helper in the foreground with its pipe in the test's own
    directory, a SOCKS5 gateway (microsocks) on loopback and that gateway
    pushed to it, not yet connected."""

    def __init__(self, work):
        self.env = helper_env(work)
        self.env.pop("TAMRIK_HELPER_SOCKET", None)
        HELPER_ENV.update({name: self.env[name] for name in ("CORVANE_PIPE_DIR", "CORVANE_MACHINE_KEY_FILE")})
        self.gateway = Microsocks(work, "pw-one", listen_seconds=0)
        self.gw_port = self.gateway.port
        template = os.path.join(work, "proxy.json")
        write_socks_gateway_template(template, free_port(), log_level=None, cache_file=False)
        self.helper = Helper(work, "-config", template, name="corvane-helper", work=os.path.join(work, "helper-work"),
                             wait=False, binary=HELPER)
        self.ready = bool(wait_for(lambda: "control socket ready at" in self.helper.log()))
        self.gateways = [{"tag": "de-1", "address": "127.0.0.1", "port": self.gw_port, "password": "pw-one",
                          "sni": "", "line": "Germany", "outbound_patch": ""}]
        self.pushed = self.call("vpn_set_gateways", {"gateways": self.gateways, "selected": "Germany",
                                                     "connect": False}) == {"id": 1, "ok": True, "value": None}

    def call(self, cmd, args=None):
        """One command through the headless entry; its reply record."""
        line = json.dumps({"id": 1, "cmd": cmd, "args": args or {}})
        out = subprocess.run([COMMANDS], input=line + "\n", capture_output=True, text=True, env=self.env,
                             timeout=30 * TIME_SCALE)
        return json.loads(out.stdout.splitlines()[0]) if out.stdout else None

    def connected(self):
        reply = self.call("vpn_get_status") or {}
        return (reply.get("value") or {}).get("connected")

    def stop(self):
        self.helper.stop(timeout=15 * TIME_SCALE, check=False)
        self.gateway.stop()


def start(env_extra, stderr_path):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("TAMRIK_HELPER_SOCKET", None)
    env.update(HELPER_ENV)
    env.update(SERVICE_ENV)
    env.update(env_extra)
    return subprocess.Popen([BINARY], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(stderr_path, "w"))


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait(5)


def exit_code(proc, seconds):
    """The program's exit code once it ends, None if it runs for another
    `seconds` (stretched by the time scale)."""
    try:
        return proc.wait(seconds * TIME_SCALE)
    except subprocess.TimeoutExpired:
        return None


def first_run(work):
    helper = HelperWithGateway(work)
    try:
        check(helper.ready, "the helper runs")
        check(helper.pushed, "the gateways reach the helper")
        first_run_with(work, helper)
    finally:
        helper.stop()


def first_run_with(work, helper):
    autostart = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart")
    os.makedirs(autostart, exist_ok=True)
    entry = os.path.join(autostart, "tamrik-desktop.desktop")
    with open(entry, "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Corvane\nExec=tamrik-desktop\n")
    err = os.path.join(work, "first.err")
    app = start({"LANGUAGE": "en_US", "LANG": "C.UTF-8"}, err)
    try:
        w = wait_for(lambda: (window() or {}).get("mapped") and window())
        if not check(bool(w), "the window appears"):
            return
        check((w["width"], w["height"]) == (390, 760),
              "the window is 390 x 760 (%sx%s)" % (w["width"], w["height"]))
        hints = run("xprop", "-id", w["id"], "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS") or ""
        check("minimum size: 390 by 560" in hints, "minimum size 390 x 560")
        check(re.search(r"maximum size: 390 by (\d+)", hints) is not None and
              int(re.search(r"maximum size: 390 by (\d+)", hints).group(1)) >= 1 << 30,
              "maximum width 390, no maximum height")
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (0x\w+), (0x\w+)", hints)
        check(motif is not None and int(motif.group(2), 16) & 0x11 == 0,
              "the frame offers no maximise")
        colour = wait_for(lambda: pixel(w["x"] + 10, w["y"] + 10) == PAGE_COLOUR and PAGE_COLOUR)
        check(colour == PAGE_COLOUR, "the page from the asset store is shown "
              "(pixel %s)" % pixel(w["x"] + 10, w["y"] + 10))

        check(not os.path.exists(entry), "the legacy autostart entry is removed")

        item = wait_for(lambda: tray_item(app.pid))
        if check(item is not None, "the tray item is registered"):
            got = wait_for(lambda: labels(item) == ["Open Corvane", "-", "Connect", "-", "Quit"]
                           and labels(item))
            check(bool(got), "tray menu in English: %s" % labels(item))
            check(item_property(item, "Title") == "Corvane · Not connected", "tray title")
            # The helper connects; the page's status poll notices and answers
            # with tray_set_state, which relabels the tray.
            check(helper.call("vpn_set_gateways", {"gateways": helper.gateways, "selected": "Germany",
                                                   "connect": True}) == {"id": 1, "ok": True, "value": None},
                  "the helper connects")
            got = wait_for(lambda: "Disconnect" in labels(item))
            check(bool(got), "the page follows the helper and the tray follows the page: %s" % labels(item))
            check(wait_for(lambda: item_property(item, "Title") == "Corvane · Connected"),
                  "tray title follows the connection")
            check(helper.connected() is True, "the helper's core runs")
            if os.environ.get("TAMRIK_SCREENSHOT"):
                time.sleep(1)  # the connected glow's first frames
                run("import", "-window", "root", "-crop", "%dx%d+%d+%d" %
                    (w["width"] + 2, w["height"] + 30, w["x"] - 1, w["y"] - 28),
                    os.environ["TAMRIK_SCREENSHOT"])
            # The toggle item only tells the page; the page disconnects
            # through the helper.
            check(click(item, "Disconnect"), "click Disconnect")
            check(bool(wait_for(lambda: "Connect" in labels(item))), "the tray shows disconnected again")
            check(helper.connected() is False, "the helper's core stopped")

        # Closing hides the window; the tray's open item, a middle click on
        # the icon and a second start bring it back.
        def close():
            run("wmctrl", "-c", "Corvane")
            return wait_for(lambda: not (window() or {"mapped": True})["mapped"])

        def shown():
            return wait_for(lambda: (window() or {}).get("mapped"))

        check(close(), "closing hides")
        check(app.poll() is None, "the program keeps running with its window closed")
        if item:
            check(click(item, "Open Corvane") and shown(), "the tray's open item shows it")
            check(close(), "closing hides again")
            gdbus(item[0], item[1], "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0")
            check(shown(), "a middle click on the icon shows it")
            check(close(), "and closing hides once more")
        second_err = os.path.join(work, "second.err")
        second = start({}, second_err)
        code = exit_code(second, 15)
        stop(second)
        check(code == 0, "a second start hands over and exits 0 (%s)" % code)
        check(wait_for(lambda: (window() or {}).get("mapped")), "the running window shows again")

        if item:
            click(item, "Quit")  # the program may end before it answers
        code = exit_code(app, 10)
        check(code == 0, "quitting from the tray ends with 0 (%s)" % code)
    finally:
        stop(app)
    text = open(err, encoding="utf-8").read()
    if failures:
        print("program's standard error:\n" + text)
    check(text.count("retired the login-item registration left by 开机启动\n") == 1,
          "the retirement line is written once")
    check("web process" not in text, "no web process ended: %r" % text)


def second_run(work):
    err = os.path.join(work, "zh.err")
    # In the address sanitizer build the preloaded fixture comes before the
    # sanitizer's runtime, which it links; the runtime is told not to refuse
    # that order (the fixture replaces no call the runtime intercepts).
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    app = start({"LANGUAGE": "zh_CN", "LANG": "C.UTF-8", "LD_PRELOAD": LOSE_WATCHER_LOOKUP,
                 "ASAN_OPTIONS": asan}, err)
    try:
        check(bool(wait_for(lambda: (window() or {}).get("mapped"))), "the window appears again")
        item = wait_for(lambda: tray_item(app.pid))
        if check(item is not None, "the tray item is registered again, though the tray "
                 "library's first watcher lookup went unanswered"):
            want = ["打开 Corvane", "-", "连接", "-", "退出"]
            check(bool(wait_for(lambda: labels(item) == want)),
                  "tray menu in Simplified Chinese: %s" % labels(item))
            check(item_property(item, "Title") == "Corvane · 未连接", "tray title in Chinese")
            click(item, "退出")
        code = exit_code(app, 10)
        check(code == 0, "quit ends with 0 (%s)" % code)
    finally:
        stop(app)
    text = open(err, encoding="utf-8").read()
    check("login-item" not in text, "no entry, nothing written: %r" % text)


def main():
    watcher_log = tempfile.NamedTemporaryFile("w+", suffix=".log")
    watcher = subprocess.Popen(["status-notifier-watcher"], stdout=watcher_log,
                               stderr=subprocess.STDOUT)
    try:
        # Ready once it answers, not merely once it owns its name.
        check(bool(wait_for(lambda: gdbus(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
            "IsStatusNotifierHostRegistered"))), "the tray watcher runs")
        with tempfile.TemporaryDirectory() as work:
            first_run(work)
            second_run(work)
    finally:
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait(5)
    if failures:
        watcher_log.seek(0)
        print("watcher (%s): %s" % (watcher.returncode, watcher_log.read()[-2000:]))
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
