"""The far side of the helper's black-box tests across a veth (`FarSide` of
tun_netns): a web page that answers with the address it was reached from,
the DNS stand-ins a shipped template's servers are pointed at, and that
template rewritten to use them."""

import json
import os
import subprocess
import sys

SUPPORT = os.path.dirname(os.path.abspath(__file__))
DIRECT_DNS_PORT = 53

# Answers every GET with the address the request came from.
WEB = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), H)
print("ready", flush=True)
srv.serve_forever()
"""


def start_web(far, port):
    """The web page on every far-side address at `port`."""
    web = far.spawn(sys.executable, "-c", WEB, str(port), stdout=subprocess.PIPE, text=True)
    ready = web.stdout.readline().strip()
    web.stdout.close()
    if ready != "ready":
        raise RuntimeError("the far side's web page did not start")


def start_direct_dns(far, address, records=()):
    """dnsmasq on `address`, port 53, with `records` ("name,address")."""
    far.spawn("dnsmasq", "-k", "-R", "-h", "-C", "/dev/null", "--listen-address=" + address, "--bind-interfaces",
              "--port=%d" % DIRECT_DNS_PORT, *("--host-record=" + r for r in records), "--pid-file=")


def start_doh(far, address, directory, answer):
    """The DNS-over-HTTPS stand-in on `address` with the gateway's test
    certificate in `directory`, answering every name with `answer`; its port."""
    doh = far.spawn(sys.executable, os.path.join(SUPPORT, "dns_standins.py"), "--listen", address,
                    "--cert", os.path.join(directory, "gateway.crt"), "--key", os.path.join(directory, "gateway.key"),
                    "--answer", answer, stdout=subprocess.PIPE, text=True)
    ready = doh.stdout.readline().split()
    doh.stdout.close()
    if ready[:1] != ["ready"]:
        raise RuntimeError("the far side's DNS-over-HTTPS stand-in did not start")
    return int(ready[1])


def far_template(source, path, address, doh_port, ca_pem, server_name, log_level=None):
    """The template `source` with its DNS servers moved to `address`: the
    direct one to dnsmasq, the encrypted one (reached through the gateway)
    to the stand-in. Written to `path`; returns the document."""
    with open(source) as f:
        t = json.load(f)
    if log_level:
        t["log"]["level"] = log_level
    for server in t["dns"]["servers"]:
        server["server"] = address
        if server["type"] == "udp":
            server["server_port"] = DIRECT_DNS_PORT
        else:
            server["server_port"] = doh_port
            server["tls"] = {"enabled": True, "server_name": server_name, "certificate": [ca_pem]}
    with open(path, "w") as f:
        json.dump(t, f)
    return t
