#!/usr/bin/python3
"""A loopback HTTP/1.1 server for the HTTP proxy's forwarding tests.

Prints its port on the first line, then serves until killed:
  GET  /echo      the request as the server got it (request line and fields)
  POST /sum       "<length> <sha256>" of the body (sized or chunked)
  GET  /chunked   a chunked response of three chunks
  GET  /page      a page whose script, from the host named by ?script=,
                  writes a text into it (for a browser through the proxy)
  GET  /script.js that script
  GET  /ws        with "Upgrade: websocket": 101, then echoes raw bytes
"""
import base64
import hashlib
import http.server
import socketserver
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, content_type="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/echo":
            head = self.requestline + "\n" + "".join(f"{k}: {v}\n" for k, v in self.headers.items())
            self.reply(head.encode())
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"first,", b"second,", b"third"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/page":
            script = query.removeprefix("script=")
            page = f'<html><body><p id="t">waiting</p><script src="http://{script}/script.js"></script></body></html>'
            self.reply(page.encode(), "text/html")
        elif path == "/script.js":
            self.reply(b"document.getElementById('t').textContent = 'script ran through the proxy';",
                       "application/javascript")
        elif path == "/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
            key = self.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
            self.end_headers()
            self.wfile.flush()
            while True:
                data = self.connection.recv(65536)
                if not data:
                    break
                self.connection.sendall(data)
            self.close_connection = True
        else:
            self.send_error(404)

    def do_POST(self):
        body = self.read_body()
        self.reply(f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
