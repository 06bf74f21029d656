"""Network namespaces for the TUN inbound's tests and benchmark.

The caller re-runs itself in a namespace of its own (`reexec_in_own_netns`);
there `FarSide` makes a second namespace, held by a sleeping process, joined
to the first by a veth pair, and `Core` runs corvane-helper with a static
configuration whose direct outbound leaves through the near end of the veth.
"""

import ctypes
import json
import os
import subprocess
import sys
import time

from helper_under_test import Helper, run_tests

TUN = "qtun0"
TABLE = "2022"
NEAR, FAR = "10.99.0.1", "10.99.0.2"
NEAR_DEV = "veth-near"


def run(*cmd, check=True):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True, timeout=60)


def reexec_in_own_netns(marker, tun=True):
    """False inside the new namespace; otherwise the exit code of the run
    there (77 without root, or without /dev/net/tun when `tun`)."""
    if os.environ.get(marker) == "1":
        run("ip", "link", "set", "lo", "up")
        return False
    if (tun and not os.path.exists("/dev/net/tun")) or os.geteuid() != 0:
        print("needs root" + (" and /dev/net/tun" if tun else ""))
        return 77
    env = dict(os.environ, **{marker: "1"})
    return subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=env).returncode


def run_tests_in_own_netns(marker):
    """Runs the calling script's test cases in a namespace of its own and
    exits: 77 (skipped) when a whole test was skipped, so CTest does not
    count it as passed; a skipped step alone is not."""
    rc = reexec_in_own_netns(marker)
    if rc is not False:
        sys.exit(rc)
    run_tests()


class Namespace:
    """A namespace held by a sleeping process, entered with `self.enter`."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        self.enter = ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid]
        deadline = time.monotonic() + 10
        while os.readlink("/proc/%d/ns/net" % self.holder.pid) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise AssertionError("namespace not made")
            time.sleep(0.02)
        run(*self.enter, "ip", "link", "set", "lo", "up")
        self.procs = []

    def spawn(self, *cmd, **kwargs):
        p = subprocess.Popen([*self.enter, *cmd], **kwargs)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs + [self.holder]):
            p.kill()
            p.wait()


class FarSide(Namespace):
    """The second namespace at FAR, behind the veth whose near end is NEAR."""

    def __init__(self):
        super().__init__()
        run("ip", "link", "add", NEAR_DEV, "type", "veth", "peer", "name", "veth-far")
        run("ip", "link", "set", "veth-far", "netns", str(self.holder.pid))
        run("ip", "addr", "add", NEAR + "/24", "dev", NEAR_DEV)
        run("ip", "link", "set", NEAR_DEV, "up")
        run(*self.enter, "ip", "addr", "add", FAR + "/24", "dev", "veth-far")
        run(*self.enter, "ip", "link", "set", "veth-far", "up")

    def close(self):
        # The pair goes with the namespace only once the kernel has let the
        # namespace go; a FarSide made right after must not find it.
        run("ip", "link", "del", NEAR_DEV, check=False)
        super().close()


def leftovers(device=TUN):
    """What a core may leave behind: its device, its table's routes, rules
    pointing at its table, its nftables tables."""
    out = []
    if run("ip", "link", "show", device, check=False).returncode == 0:
        out.append("device " + device)
    for family in ("-4", "-6"):
        out += ["rule " + r for r in run("ip", family, "rule", "show").stdout.splitlines() if "lookup " + TABLE in r]
        routes = run("ip", family, "route", "show", "table", TABLE, check=False).stdout
        out += ["route " + r for r in routes.splitlines() if r.strip()]
    tables = run("nft", "list", "tables", check=False).stdout
    out += [t for t in tables.splitlines() if " corvane" in t]
    return out


def kernel_flows(pid):
    """Entries in the TCP turn-around map the process `pid` holds (both
    directions of each flow the kernel turns around); None without one."""
    map_id = None
    fd_dir = "/proc/%d/fdinfo" % pid
    for fd in os.listdir(fd_dir):
        try:
            with open(os.path.join(fd_dir, fd)) as f:
                info = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        except OSError:
            continue
        if info.get("map_type", "").strip() == "1" and info.get("key_size", "").strip() == "40" and \
                info.get("value_size", "").strip() == "36":
            map_id = int(info["map_id"])
    if map_id is None:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    sys_bpf, get_fd_by_id, get_next_key = 321, 14, 4

    def bpf(cmd, attr):
        return libc.syscall(sys_bpf, cmd, ctypes.byref(attr), ctypes.sizeof(attr))

    attr = (ctypes.c_uint32 * 32)()
    attr[0] = map_id
    map_fd = bpf(get_fd_by_id, attr)
    if map_fd < 0:
        return None
    key, next_key = ctypes.create_string_buffer(40), ctypes.create_string_buffer(40)
    attr = (ctypes.c_uint64 * 16)()
    attr[0] = map_fd
    attr[1] = 0
    attr[2] = ctypes.addressof(next_key)
    n = 0
    while bpf(get_next_key, attr) == 0:
        n += 1
        ctypes.memmove(key, next_key, 40)
        attr[1] = ctypes.addressof(key)
    os.close(map_fd)
    return n


class Core:
    """corvane-helper running one static configuration with a TUN inbound."""

    def __init__(self, helper, tmp, inbound=None, rules=None, level="debug", rule_sets=None, dns=None):
        tun = {"type": "tun", "tag": "tun-in", "interface_name": TUN, "address": ["172.19.0.1/30"],
               "mtu": 9000, "auto_route": True, "stack": "system"}
        tun.update(inbound or {})
        self.tmp = tmp
        config = {
            "log": {"level": level, "output": os.path.join(tmp, "core.log")},
            "inbounds": [tun],
            "outbounds": [{"type": "direct", "tag": "direct", "bind_interface": NEAR_DEV}],
            "route": {"rules": rules or [], "final": "direct", "rule_set": rule_sets or []},
        }
        if dns:
            config["dns"] = dns
        path = os.path.join(tmp, "core.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.helper = Helper(tmp, "-static", "-config", path, name="corvane-tun-test", wait=False, binary=helper)
        self.proc = self.helper.proc

    def log(self):
        """The core's log, then the helper's."""
        try:
            with open(os.path.join(self.tmp, "core.log"), errors="replace") as f:
                out = f.read()
        except FileNotFoundError:
            out = ""
        return out + self.helper.log()

    def wait_routed(self, seconds=20):
        """True once the core's routing rule is in place."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any("lookup " + TABLE in r for r in run("ip", "rule", "show").stdout.splitlines()):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def stop(self):
        """The helper's exit code; None when it was stopped already."""
        if self.proc is None:
            return None
        code = self.helper.stop(timeout=20, check=False)
        self.proc = None
        return code
