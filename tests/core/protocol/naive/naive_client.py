#!/usr/bin/env python3
"""A naive padding client for the inbound's tests.

Sends one CONNECT over HTTP/1.1 (raw socket, TLS optional) or HTTP/2 (the
h2 package, TLS with ALPN "h2" or prior knowledge), then, when admitted,
pushes a pattern through the tunnel to an echo server and checks that the
same bytes come back. The first eight writes are padded frames and the
first eight frames read are unpadded; everything after goes plain.
Prints one JSON object with what happened.
"""
import argparse
import base64
import json
import random
import select
import socket
import ssl
import sys
import time

FRAMES = 8
MAX_PAYLOAD = 65535


class Padder:
    """Frames the first eight writes; counts what it framed."""

    def __init__(self):
        self.written = 0

    def encode(self, data):
        out = bytearray()
        while data and self.written < FRAMES:
            piece, data = data[:MAX_PAYLOAD], data[MAX_PAYLOAD:]
            pad = random.randint(0, 255)
            out += len(piece).to_bytes(2, "big") + bytes([pad]) + piece + bytes(pad)
            self.written += 1
        return bytes(out) + data


class Unpadder:
    """Undoes the framing of the first eight frames of a byte stream."""

    def __init__(self):
        self.frames = 0
        self.buf = bytearray()
        self.payload_left = 0
        self.padding_left = 0
        self.paddings = []

    def feed(self, data):
        self.buf += data
        out = bytearray()
        while self.buf:
            if self.payload_left:
                n = min(self.payload_left, len(self.buf))
                out += self.buf[:n]
                del self.buf[:n]
                self.payload_left -= n
            elif self.padding_left:
                n = min(self.padding_left, len(self.buf))
                if any(self.buf[:n]):
                    raise ValueError("padding is not zero")
                del self.buf[:n]
                self.padding_left -= n
            elif self.frames >= FRAMES:
                out += self.buf
                self.buf.clear()
            elif len(self.buf) >= 3:
                self.payload_left = int.from_bytes(self.buf[:2], "big")
                self.padding_left = self.buf[2]
                self.paddings.append(self.buf[2])
                del self.buf[:3]
                self.frames += 1
            else:
                break
        return bytes(out)


def request_headers(args):
    headers = []
    if args.padding is not None:
        headers.append(("padding", args.padding))
    if args.auth is not None:
        headers.append(("proxy-authorization", "Basic " + base64.b64encode(args.auth.encode()).decode()))
    if args.forwarded:
        headers.append(("x-forwarded-for", args.forwarded))
    return headers


def open_socket(args, alpn):
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    if args.ca:
        ctx = ssl.create_default_context(cafile=args.ca)
        ctx.check_hostname = False
        ctx.set_alpn_protocols([alpn])
        sock = ctx.wrap_socket(sock, server_hostname="naive.test")
    return sock


def pattern(size):
    return random.Random(size).randbytes(size)


def write_sizes():
    # Small, odd and long writes, so the framing meets every size.
    sizes = [1, 700, 16384, 65535, 70000, 3, 100000, 4096]
    while True:
        for s in sizes:
            yield s


def http1(args, result):
    sock = open_socket(args, "http/1.1")
    target = args.target if args.method == "CONNECT" else "/"
    lines = [f"{args.method} {target} HTTP/1.1", f"Host: {args.target}"]
    lines += [f"{k.title()}: {v}" for k, v in request_headers(args)]
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                break
            head += chunk
    except (ConnectionResetError, ssl.SSLError) as e:
        result["reset"] = str(e)
    if b"\r\n\r\n" not in head:
        result["closed_without_response"] = head == b""
        return
    head, rest = head.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    result["status"] = int(lines[0].split()[1])
    for line in lines[1:]:
        k, v = line.split(":", 1)
        if k.lower() == "padding":
            result["padding"] = v.strip()
    if result["status"] != 200 or args.bytes == 0:
        return
    data = pattern(args.bytes)
    padder, unpadder = Padder(), Unpadder()
    got = bytearray(unpadder.feed(rest))
    sizes = write_sizes()
    sent = 0
    sock.setblocking(False)
    pending = b""
    deadline = time.time() + 60
    while len(got) < len(data) and time.time() < deadline:
        if not pending and sent < len(data):
            n = next(sizes)
            pending = padder.encode(data[sent:sent + n])
            sent += min(n, len(data) - sent)
        want_write = [sock] if pending else []
        r, w, _ = select.select([sock], want_write, [], 1)
        if r:
            try:
                chunk = sock.recv(262144)
            except ssl.SSLWantReadError:
                chunk = None
            if chunk == b"":
                break
            if chunk:
                got += unpadder.feed(chunk)
        if w and pending:
            try:
                n = sock.send(pending)
                pending = pending[n:]
            except (ssl.SSLWantWriteError, BlockingIOError):
                pass
    result["echoed"] = bytes(got) == data
    result["received"] = len(got)
    result["frames_read"] = unpadder.frames
    result["frames_written"] = padder.written
    sock.close()


def http2(args, result):
    import h2.config
    import h2.connection
    import h2.events

    sock = open_socket(args, "h2")
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8", validate_outbound_headers=False))
    conn.initiate_connection()
    conn.increment_flow_control_window(16 * 1024 * 1024)
    sock.sendall(conn.data_to_send())
    headers = [(":method", args.method), (":authority", args.target)]
    if args.method != "CONNECT":
        headers += [(":scheme", "https"), (":path", "/")]
    headers += request_headers(args)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers)
    sock.sendall(conn.data_to_send())
    data = pattern(args.bytes)
    padder, unpadder = Padder(), Unpadder()
    got = bytearray()
    sizes = write_sizes()
    sent = 0
    pending = b""
    admitted = False
    ended = False
    deadline = time.time() + 60
    sock.setblocking(False)
    while time.time() < deadline and not ended:
        if admitted and len(got) >= len(data):
            break
        if admitted and not pending and sent < len(data):
            n = next(sizes)
            pending = padder.encode(data[sent:sent + n])
            sent += min(n, len(data) - sent)
        if admitted and pending:
            window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if window > 0:
                conn.send_data(sid, pending[:window])
                pending = pending[window:]
        out = conn.data_to_send()
        if out:
            sock.setblocking(True)
            sock.sendall(out)
            sock.setblocking(False)
        r, _, _ = select.select([sock], [], [], 0 if pending and admitted else 1)
        if not r:
            continue
        try:
            chunk = sock.recv(262144)
        except ssl.SSLWantReadError:
            continue
        if not chunk:
            break
        for event in conn.receive_data(chunk):
            if isinstance(event, h2.events.ResponseReceived):
                fields = dict(event.headers)
                result["status"] = int(fields[":status"])
                if "padding" in fields:
                    result["padding"] = fields["padding"]
                admitted = result["status"] == 200 and args.bytes > 0
                if not admitted:
                    ended = True
            elif isinstance(event, h2.events.DataReceived):
                got += unpadder.feed(event.data)
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset, h2.events.ConnectionTerminated)):
                ended = True
    if args.bytes:
        result["echoed"] = bytes(got) == data
        result["received"] = len(got)
        result["frames_read"] = unpadder.frames
        result["frames_written"] = padder.written
    sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--ca", help="CA file: speak TLS")
    p.add_argument("--h2", action="store_true")
    p.add_argument("--method", default="CONNECT")
    p.add_argument("--target", required=True)
    p.add_argument("--padding", default="x")
    p.add_argument("--no-padding", dest="padding", action="store_const", const=None)
    p.add_argument("--auth", help="user:password")
    p.add_argument("--forwarded")
    p.add_argument("--bytes", type=int, default=0)
    args = p.parse_args()
    result = {}
    try:
        (http2 if args.h2 else http1)(args, result)
    except Exception as e:  # reported, not raised: the test reads the JSON
        result["error"] = f"{type(e).__name__}: {e}"
    print(json.dumps(result))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
