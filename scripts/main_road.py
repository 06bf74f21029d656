#!/usr/bin/python3
"""The product's main road on loopback: a local Trojan gateway (our own core
with a Trojan inbound and a test certificate), the helper on the shipped
proxy template, and the gateway pushed and connected through the helper's
control API. Used by `scripts/run.sh` (the demo and its check) and by the
helper's black-box tests, which import it.

    python3 scripts/main_road.py --build-dir build-run --run-dir run

takes the helper and the geo rule sets from that one build, prints the
local proxy port and a curl line, and stops everything it started on
Ctrl+C. With `--check` it fetches the page of that curl line instead of
waiting, stops everything, and exits 0 only when the page came through the
gateway."""

import argparse
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The helper process, the free port and the control API stubs are the
# black-box tests' own.
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import control_api  # noqa: E402
from helper_under_test import Helper  # noqa: E402
from peers import free_port  # noqa: E402

GATEWAY_NAME = "gateway.test"
GATEWAY_USER = "road"
GATEWAY_PASSWORD = "main-road"
# The whole check, from the gateway's start to the page.
CHECK_SECONDS = 60


def make_certificates(directory):
    """A test CA and a leaf for the gateway's name and 127.0.0.1, with
    openssl. Returns (ca_pem_text, leaf_cert_path, leaf_key_path)."""
    ca_key, ca_crt = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.crt")
    key, csr, crt = (os.path.join(directory, n) for n in ("gateway.key", "gateway.csr", "gateway.crt"))
    ext = os.path.join(directory, "gateway.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n" % GATEWAY_NAME)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_crt, "-days", "2", "-subj", "/CN=Corvane Road Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + GATEWAY_NAME)
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
        "-extfile", ext)
    with open(ca_crt) as f:
        return f.read(), crt, key


def gateway_config(port, cert, key, controller_port=None, listen="127.0.0.1", hosts=None):
    """Our core as a Trojan gateway: TLS with the test certificate, names
    resolved from /etc/hosts and `hosts` (name to address), everything else
    direct."""
    resolver = {"type": "hosts", "tag": "hosts"}
    if hosts:
        resolver["predefined"] = hosts
    config = {
        "log": {"level": "info"},
        "dns": {"servers": [resolver]},
        "inbounds": [{"type": "trojan", "tag": "trojan-in", "listen": listen, "listen_port": port,
                      "users": [{"name": GATEWAY_USER, "password": GATEWAY_PASSWORD}],
                      "tls": {"enabled": True, "certificate_path": cert, "key_path": key}}],
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "route": {"final": "direct", "default_domain_resolver": "hosts"},
    }
    if controller_port:
        config["experimental"] = {"clash_api": {"external_controller": "127.0.0.1:%d" % controller_port}}
    return config


def relay_line(target):
    """The gateway's log line for a connection it carried to `target`
    ("host:port"), named with the Trojan user's name."""
    return "[%s] inbound connection to %s\n" % (GATEWAY_USER, target)


def relayed(gateway, target):
    """How many connections to `target` the gateway carried."""
    return gateway.log().count(relay_line(target))


def pushed_gateway(port, ca_pem, address="127.0.0.1"):
    """The loopback gateway as the subscription service would push it; the
    patch makes the rendered outbound trust the test CA."""
    return control_api.stubs().pb.GatewaySpec(tag="local-1", address=address, port=port, password=GATEWAY_PASSWORD,
                          sni=GATEWAY_NAME, line="Loopback",
                          outbound_patch=json.dumps({"tls": {"certificate": [ca_pem]}}))


def start_helper(helper, directory, name, args, prefix=()):
    """`helper run ARGS` in the foreground, with the pipe "corvane-NAME" and
    the work folder NAME-work in `directory`; not waited for. `prefix` runs
    it through another command (nsenter, for one)."""
    return Helper(directory, *args, name="corvane-" + name, work=os.path.join(directory, name + "-work"), wait=False,
                  prefix=prefix, binary=helper)


def start_gateway(helper, directory, ca_dir=None, controller_port=None, listen="127.0.0.1", prefix=(), hosts=None,
                  timeout=20):
    """Our core serving Trojan on a free port: (process, port, ca_pem)."""
    ca_pem, cert, key = make_certificates(ca_dir or directory)
    port = free_port()
    path = os.path.join(directory, "gateway.json")
    with open(path, "w") as f:
        json.dump(gateway_config(port, cert, key, controller_port, listen, hosts), f, indent=2)
    gateway = start_helper(helper, directory, "gateway", ["-static", "-config", path], prefix=prefix)
    gateway.wait_for("core running from %s" % path, timeout)
    return gateway, port, ca_pem


class WebPage:
    """A loopback web page that counts the requests it answers."""

    def __init__(self, body=b"hello from the main road\n"):
        page = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                page.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.body = body
        self.requests = []
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def connect(helper_process, gateway, timeout=30):
    """Pushes the gateway with connect through the control API; returns the
    error text of a failed connect, or None."""
    import grpc
    api = control_api.stubs()
    pb = api.pb
    channel = helper_process.channel()
    try:
        grpc.channel_ready_future(channel).result(timeout=timeout)
        control = api.pbg.TamrikControlStub(channel)
        try:
            control.SetGateways(pb.SetGatewaysRequest(gateways=[gateway], connect=True), timeout=timeout)
        except grpc.RpcError as e:
            return e.details()
        return None
    finally:
        channel.close()


def mixed_port(template_path):
    with open(template_path) as f:
        for inbound in json.load(f).get("inbounds", []):
            if inbound.get("type") == "mixed":
                return inbound.get("listen_port")
    return None


def listening_port(helper_process, template_port):
    """The local proxy port the helper listens on: the template's, unless
    another program holds it and the helper moved to another."""
    moved = re.search(r"proxy port %s is taken by another program; listening on (\d+) instead" % template_port,
                      helper_process.log())
    return int(moved.group(1)) if moved else template_port


def build_programs(build_dir):
    """The helper and the geo rule sets of one build: (helper, geo_dir)."""
    helper = os.path.join(build_dir, "helper", "corvane-helper")
    geo = os.path.join(build_dir, "geo")
    missing = [p for p in (helper, os.path.join(geo, "geosite-cn.qlk"), os.path.join(geo, "geoip-cn.qlk"))
               if not os.path.exists(p)]
    if missing:
        raise SystemExit("%s is not a complete build: no %s" % (build_dir, ", ".join(missing)))
    return helper, geo


def fetch_through_gateway(curl_line, gateway, page, timeout):
    """Runs the printed curl line; None when the page came back and the
    gateway carried the connection, else what went wrong."""
    seconds = max(1, int(timeout))
    try:
        out = subprocess.run([*shlex.split(curl_line), "-sS", "--max-time", str(seconds)], capture_output=True,
                             timeout=seconds + 5)
    except subprocess.TimeoutExpired:
        return "curl did not finish in %d s" % seconds
    if out.stdout != page.body:
        return "curl got %r (exit %d): %s" % (out.stdout[:200], out.returncode, out.stderr.decode(errors="replace"))
    # The gateway logs the connection before it dials the page; its log is
    # written by another process, so give it a moment.
    target = "localhost:%d" % page.port
    deadline = time.monotonic() + 2
    while not relayed(gateway, target):
        if time.monotonic() > deadline:
            return "the page answered, but the gateway's log shows no connection to %s" % target
        time.sleep(0.05)
    return None


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build-run"),
                        help="the build whose helper and geo rule sets run")
    parser.add_argument("--template", default=os.path.join(ROOT, "templates", "proxy.json"))
    parser.add_argument("--run-dir", default=os.path.join(ROOT, "run"))
    parser.add_argument("--check", action="store_true",
                        help="fetch the page through the gateway, stop, and exit 0 only when it came through")
    args = parser.parse_args()
    # The helpers run with their work directory as their own, so every path
    # handed to them is absolute.
    for name in ("build_dir", "template", "run_dir"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    return args


def main(args):
    helper, geo_dir = build_programs(args.build_dir)
    # The check's bound; the demo's steps keep their own time-outs.
    deadline = time.monotonic() + CHECK_SECONDS
    left = (lambda: max(1.0, deadline - time.monotonic())) if args.check else (lambda: 30.0)
    os.makedirs(args.run_dir, exist_ok=True)
    directory = tempfile.mkdtemp(prefix="road-", dir=args.run_dir)
    started = []
    page = WebPage()
    try:
        t0 = time.monotonic()
        gateway, port, ca_pem = start_gateway(helper, directory, timeout=left())
        started.append(gateway)
        print("gateway: our core serving Trojan+TLS on 127.0.0.1:%d (log %s)" % (port, gateway.log_path))
        client = start_helper(helper, directory, "helper", ["-config", args.template, "-geo-dir", geo_dir])
        started.append(client)
        client.wait_for("control socket ready at", left())
        failure = connect(client, pushed_gateway(port, ca_pem), left())
        if failure:
            print("connect failed: %s\n(helper log %s)" % (failure, client.log_path), file=sys.stderr)
            return 1
        client.wait_for("core running from", left())
        proxy = listening_port(client, mixed_port(args.template))
        curl_line = "curl -x socks5h://127.0.0.1:%s http://localhost:%d/" % (proxy, page.port)
        print("connected in %.1f s; helper log %s" % (time.monotonic() - t0, client.log_path))
        print("local proxy (SOCKS5 and HTTP) on 127.0.0.1:%s; a local web page is on port %d:" % (proxy, page.port))
        print("    " + curl_line, flush=True)
        if args.check:
            failure = fetch_through_gateway(curl_line, gateway, page, left())
            if failure:
                print("check failed: %s\n(helper log %s, gateway log %s)" %
                      (failure, client.log_path, gateway.log_path), file=sys.stderr)
                return 1
            print("check passed: the page came through the gateway")
            return 0
        print("Ctrl+C stops the helper, the gateway and the web page.", flush=True)
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
        return 0
    except AssertionError as e:  # a process that did not come up in time
        print("%s failed: %s" % ("check" if args.check else "run", e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 1 if args.check else 0
    finally:
        for p in reversed(started):
            p.stop(check=False)
        page.stop()


if __name__ == "__main__":
    arguments = parse_args()
    if arguments.check:
        # Bounded by its own time-outs; Ctrl+C or a termination request
        # stops it early.
        signal.signal(signal.SIGTERM, signal.default_int_handler)
    else:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    sys.exit(main(arguments))
