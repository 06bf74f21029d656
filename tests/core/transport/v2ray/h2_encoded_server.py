#!/usr/bin/env python3
"""An HTTP/2 server over TLS (ALPN "h2") for the HTTP transport's tests.

Answers every request with 200, the given "content-encoding" and a body
of SIZE pattern bytes (byte i is i*7 % 251), gzip-compressed in MEMBERS
concatenated members when the encoding is gzip, or, with --corrupt, a
gzip body cut short. Serves until it is killed; reads what the client
sends and drops it.
"""
import argparse
import gzip
import socket
import ssl
import threading

import h2.config
import h2.connection
import h2.events


def body(size, encoding, members, corrupt):
    payload = bytes((i * 7) % 251 for i in range(size))
    if encoding != "gzip":
        return payload
    step = (size + members - 1) // members
    out = b"".join(gzip.compress(payload[i:i + step]) for i in range(0, size, step))
    return out[: len(out) // 2] if corrupt else out


def serve(sock, data, encoding):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    pending = {}  # stream id -> bytes still to send
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return
        for event in conn.receive_data(chunk):
            if isinstance(event, h2.events.RequestReceived):
                conn.send_headers(event.stream_id, [(":status", "200"), ("content-encoding", encoding)])
                pending[event.stream_id] = data
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        for stream_id in list(pending):
            rest = pending[stream_id]
            while rest:
                window = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size)
                if window <= 0:
                    break
                conn.send_data(stream_id, rest[:window])
                rest = rest[window:]
            if rest:
                pending[stream_id] = rest
            else:
                conn.end_stream(stream_id)
                del pending[stream_id]
        sock.sendall(conn.data_to_send())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--encoding", default="gzip")
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--members", type=int, default=1)
    parser.add_argument("--corrupt", action="store_true")
    args = parser.parse_args()
    data = body(args.size, args.encoding, args.members, args.corrupt)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    listener = socket.create_server(("127.0.0.1", args.port))
    while True:
        raw, _ = listener.accept()
        try:
            sock = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        threading.Thread(target=lambda s=sock: (serve(s, data, args.encoding), s.close()), daemon=True).start()


if __name__ == "__main__":
    main()
