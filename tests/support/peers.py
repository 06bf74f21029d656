"""The peers of the helper's and the desktop's black-box tests on loopback:
free ports, an echo server, a SOCKS5 client, SOCKS5 gateways (Debian's
microsocks) and a proxy-mode template whose gateways are SOCKS5 ones."""

import json
import os
import socket
import subprocess
import threading
import time


# Test ports come from below the kernel's ephemeral range, in blocks that
# each test process claims for its life by a lock on the block's file (the
# C++ tests take theirs from the same blocks): a port the kernel handed out
# and took back could go to any other socket before the test binds it.
_PORT_BLOCK_SIZE = 64
_PORT_BLOCKS = 160
_port_block = None  # [base, next, lock file]


def _claim_port_block():
    import fcntl
    import tempfile
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    first = low - _PORT_BLOCKS * _PORT_BLOCK_SIZE
    if first < 1024:
        return None
    folder = os.path.join(tempfile.gettempdir(), "quorlane-test-ports")
    try:
        if not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o1777)  # shared by every user's tests, as /tmp is
    except OSError:
        return None
    for i in range(_PORT_BLOCKS):
        block = (os.getpid() + i) % _PORT_BLOCKS
        try:
            # A lock needs no write access: another user's file serves as well.
            lock = os.fdopen(os.open(os.path.join(folder, str(block)), os.O_RDONLY | os.O_CREAT, 0o666))
        except OSError:
            continue
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        return [first + block * _PORT_BLOCK_SIZE, 0, lock]
    return None


def _bindable(kind, host, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def free_port(host="127.0.0.1"):
    """A port free for TCP and UDP that no other test process hands out."""
    global _port_block
    if _port_block is None:
        _port_block = _claim_port_block() or [0, 0, None]
    base = _port_block[0]
    for _ in range(_PORT_BLOCK_SIZE if base else 0):
        port = base + _port_block[1]
        _port_block[1] = (_port_block[1] + 1) % _PORT_BLOCK_SIZE
        if _bindable(socket.SOCK_STREAM, host, port) and _bindable(socket.SOCK_DGRAM, host, port):
            return port
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=10, host="127.0.0.1"):
    """True once something accepts connections on `port`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex((host, port)) == 0:
                return True
        time.sleep(0.05)
    return False


def recv_exactly(s, n):
    """`n` bytes from `s`; AssertionError when it closes before."""
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise AssertionError("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


class EchoServer:
    """Echoes every connection's bytes back until it closes, each on a
    thread of its own, so that connections held open do not block others.
    A connection idle for `idle` seconds is closed."""

    def __init__(self, host="127.0.0.1", idle=30):
        self.idle = idle
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        with conn:
            conn.settimeout(self.idle)
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def stop(self):
        self.sock.close()


def socks5_address(host, port):
    """The SOCKS5 address of host:port: an IPv4 address as one, anything
    else as a domain name."""
    try:
        return b"\x01" + socket.inet_aton(host) + port.to_bytes(2, "big")
    except OSError:
        name = host.encode()
        return b"\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big")


def socks5_connect(proxy_port, dest_port, host="127.0.0.1"):
    """A connection to host:dest_port (an IPv4 address or a name) through
    the SOCKS5 proxy on loopback port `proxy_port`, without
    authentication; open once the proxy has granted the CONNECT."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    try:
        s.sendall(b"\x05\x01\x00")
        if recv_exactly(s, 2) != b"\x05\x00":
            raise AssertionError("no SOCKS5 greeting")
        s.sendall(b"\x05\x01\x00" + socks5_address(host, dest_port))
        reply = recv_exactly(s, 10)
        if reply[:2] != b"\x05\x00":
            raise AssertionError("CONNECT refused: %r" % reply)
    except BaseException:
        s.close()
        raise
    return s


def socks5_echo(proxy_port, dest_port, payload, host="127.0.0.1"):
    """Sends `payload` to an echo server through the SOCKS5 proxy and
    returns what comes back."""
    with socks5_connect(proxy_port, dest_port, host) as s:
        s.sendall(payload)
        return recv_exactly(s, len(payload))


def http_connect_echo(proxy_port, dest_port, payload):
    """The same through an HTTP CONNECT proxy."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as s:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (dest_port, dest_port))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                raise AssertionError("CONNECT answered %r" % head)
            head += chunk
        if b" 200 " not in head.split(b"\r\n")[0]:
            raise AssertionError("CONNECT answered %r" % head)
        s.sendall(payload)
        return recv_exactly(s, len(payload))


def curl(*args):
    """curl with a ten-second bound, its output as text."""
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args], capture_output=True, text=True, timeout=20)


# The user the SOCKS5 gateways let in, and the one the gateway template's
# prototype names.
SOCKS_USER = "corvane"


class Microsocks:
    """A SOCKS5 server from Debian on a free loopback port. With a
    `password` it lets in only SOCKS_USER with it; without, anyone. It logs
    one line per connection it relays into a file in `directory`. Waits up
    to `listen_seconds` for it to listen (0: not at all)."""

    def __init__(self, directory, password=None, listen_seconds=10):
        self.port = free_port()
        self.out_path = os.path.join(directory, "microsocks-%d.log" % self.port)
        self.out = open(self.out_path, "wb")
        auth = ["-u", SOCKS_USER, "-P", password] if password else []
        self.proc = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(self.port), *auth],
                                     stdout=self.out, stderr=self.out)
        if listen_seconds and not wait_listening(self.port, listen_seconds):
            self.stop()
            raise AssertionError("microsocks did not listen")

    def relayed(self):
        """How many connections it has relayed."""
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read().count(": connected to ")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def write_socks_gateway_template(path, mixed_port, log_level="info", cache_file=True):
    """A proxy-mode template whose gateway prototype is a SOCKS5 outbound
    with SOCKS_USER: the rendered core runs the mixed inbound on loopback
    port `mixed_port`, the gateway selector and one SOCKS5 outbound per
    gateway, and by default the core's log at `log_level` and its cache
    file in the work folder."""
    template = {"inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": mixed_port}],
                "outbounds": [{"type": "socks", "tag": "proxy", "server": "gateway.invalid", "server_port": 1080,
                               "version": "5", "username": SOCKS_USER},
                              {"type": "direct", "tag": "direct"}],
                "route": {"final": "proxy"}}
    if log_level:
        template["log"] = {"level": log_level}
    if cache_file:
        template["experimental"] = {"cache_file": {"enabled": True, "path": "{{WORK_DIR}}/cache.db"}}
    with open(path, "w") as f:
        json.dump(template, f)
