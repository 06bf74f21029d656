"""DNS servers that stand in for a template's real ones: every A question
is answered with one fixed address, anything else with no records. Over
UDP (`UdpDns`) and over HTTPS (`DohDns`, with a test certificate).

Run as a program it serves DNS over HTTPS until killed, for tests that need
it in another network namespace:

    dns_standins.py --listen ADDR --cert CRT --key KEY --answer A.B.C.D

prints "ready PORT" once it listens."""

import argparse
import base64
import socket
import ssl
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def dns_answer(query, address="127.0.0.1"):
    if len(query) < 12:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    question = query[12:end + 5]
    qtype = struct.unpack("!H", query[end + 1:end + 3])[0] if end + 3 <= len(query) else 0
    answers = b""
    if qtype == 1:
        answers = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(address)
    flags = 0x8180
    header = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if answers else 0, 0, 0)
    return header + question + answers


class UdpDns:
    def __init__(self, listen="127.0.0.1", answer="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((listen, 0))
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        self.questions = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            answer = dns_answer(data, self.answer)
            if answer:
                self.questions += 1
                self.sock.sendto(answer, peer)

    def stop(self):
        self.sock.close()


class DohDns:
    def __init__(self, cert, key, listen="127.0.0.1", answer="127.0.0.1"):
        stand_in = self
        self.questions = 0

        class Handler(BaseHTTPRequestHandler):
            def reply(self, query):
                body = dns_answer(query, answer) or b""
                stand_in.questions += 1
                self.send_response(200 if body else 400)
                self.send_header("Content-Type", "application/dns-message")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.reply(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

            def do_GET(self):
                value = self.path.partition("dns=")[2]
                self.reply(base64.urlsafe_b64decode(value + "=" * (-len(value) % 4)))

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer((listen, 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--answer", required=True)
    args = parser.parse_args()
    doh = DohDns(args.cert, args.key, args.listen, args.answer)
    print("ready %d" % doh.port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
