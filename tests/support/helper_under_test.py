"""What the helper's black-box tests drive: the built helper, the shipped
templates and geo rule sets, and the protocol files, as CTest's environment
names them or else from the source tree; and `Helper`, one run of the
helper in the foreground with folders of the test's own."""

import os
import signal
import subprocess
import sys
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HELPER = os.environ.get("CORVANE_HELPER_BIN", "corvane-helper")
STATE_TOOL = os.environ.get("CORVANE_STATE_TOOL", "helper_state_tool")
TEMPLATES = os.environ.get("CORVANE_TEMPLATES", os.path.join(ROOT, "templates"))
PROTO_DIR = os.environ.get("CORVANE_TAMRIK_PROTO_DIR", os.path.join(ROOT, "helper", "tkproto"))
CORE_DIR = os.environ.get("CORVANE_CORE_DIR", os.path.join(ROOT, "core"))
# Absolute: the helper runs in its work directory.
GEO_DIR = os.path.abspath(os.environ.get("CORVANE_GEO_DIR", os.path.join(ROOT, "build", "geo")))
GEO_FILES = ("geosite-cn.qlk", "geoip-cn.qlk")
# A sanitized helper runs several times slower: waits on a whole run of it
# (a start that reads a large configuration) are stretched by this factor.
TIME_SCALE = float(os.environ.get("CORVANE_TIME_SCALE", "1"))
READY = "control socket ready at"


def missing_geo_files():
    """The shipped rule sets this tree has not built."""
    return [os.path.join(GEO_DIR, f) for f in GEO_FILES if not os.path.exists(os.path.join(GEO_DIR, f))]


def pipe_path(name):
    """The -socket value of the pipe `name`; on this platform a socket file
    of that name in CORVANE_PIPE_DIR."""
    return "\\\\.\\pipe\\" + name


def helper_env(directory, env=None):
    """The environment of a helper (or of a client of it) whose pipes and
    machine key lie in `directory`; never one that reports to systemd."""
    full = dict(os.environ)
    full.pop("NOTIFY_SOCKET", None)
    full.update({"CORVANE_PIPE_DIR": os.path.join(directory, "pipe"),
                 "CORVANE_MACHINE_KEY_FILE": os.path.join(directory, "machine.key")})
    full.update(env or {})
    return full


class Helper:
    """`corvane-helper run ARGS` in the foreground, with its pipe (named
    `name`), work folder and machine key in `directory` (work folder
    `work`, if given), its standard error in a log file of its own named
    after the pipe.
    Waits for the control socket unless `wait` is false; `prefix` runs it
    through another command (`ip netns exec NS`, for one)."""

    def __init__(self, directory, *args, name="corvane-test", env=None, work=None, wait=True, prefix=(),
                 binary=None):
        self.env = helper_env(directory, env)
        self.work = work or os.path.join(directory, "work")
        self.pipe_dir = self.env["CORVANE_PIPE_DIR"]
        self.pipe = pipe_path(name)
        self.socket = os.path.join(self.pipe_dir, name)
        self.log_path = os.path.join(directory, "%s-%d.log" % (name, time.monotonic_ns()))
        self.log_file = open(self.log_path, "wb")
        self._ch = None
        self.proc = subprocess.Popen([*prefix, binary or HELPER, "run", "-socket", self.pipe, "-work-dir", self.work,
                                      *args], stdout=subprocess.DEVNULL, stderr=self.log_file, env=self.env)
        if wait:
            self.wait_for(READY)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def shows(self, text, timeout=15):
        """True once `text` is in the log; False when the helper ends or
        `timeout` seconds pass first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return text in self.log()
            time.sleep(0.05)
        return False

    def wait_for(self, text, timeout=15):
        if not self.shows(text, timeout):
            raise AssertionError("no %r in the helper's log:\n%s" % (text, self.log()))

    def channel(self):
        """A new channel to the helper's control socket."""
        import control_api
        return control_api.channel(self.socket)

    def control(self):
        """A TamrikControl stub on a new channel, kept in `_ch` (for the
        wrapper's service on the same socket) and closed by stop."""
        import control_api
        self._ch = self.channel()
        return control_api.stubs().pbg.TamrikControlStub(self._ch)

    def stop(self, sig=signal.SIGTERM, timeout=15, check=True):
        """Sends `sig` and returns the exit code. A helper still running
        after `timeout` seconds is killed; with `check` the wait's
        TimeoutExpired is then raised."""
        if self._ch:
            self._ch.close()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
            if check:
                self.log_file.close()
                raise
        self.log_file.close()
        return code

    def kill(self):
        """Ends the helper at once, if it still runs (a test's clean-up)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log_file.close()


def run_tests(argv=None):
    """Runs the calling script's test cases and exits: 77 (skipped) when a
    whole test was skipped, so CTest does not count it as passed; a skipped
    step alone is not."""
    result = unittest.main(argv=[sys.argv[0], "-v"] + (sys.argv[1:] if argv is None else argv), exit=False).result
    whole = [t for t, _ in result.skipped if not isinstance(t, unittest.case._SubTest)]
    sys.exit(1 if not result.wasSuccessful() else 77 if whole else 0)
