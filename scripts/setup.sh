#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git clang libclang-rt-14-dev ccache lld
  # libraries
  libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev
  # the QUIC layer: ngtcp2 over GnuTLS, and nghttp3 for HTTP/3
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libsqlite3-dev libldns-dev libre2-dev libfmt-dev
  zlib1g-dev libbrotli-dev libzstd-dev libzip-dev libsodium-dev
  # the SSH outbound's client library
  libssh2-1-dev
  # the TUN inbound's user-space TCP/IP stack
  liblwip-dev
  libsystemd-dev libmnl-dev libnl-genl-3-dev libnftables-dev
  # the desktop session's proxy settings (GSettings) and their schema
  libglib2.0-dev gsettings-desktop-schemas dconf-gsettings-backend
  libgoogle-perftools-dev
  # the country ranges the shipped geoip rule set is made from, and the
  # library that reads them
  geoip-database libgeoip-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libcurl4-openssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-grpcio python3-grpc-tools python3-protobuf python3-websockets python3-h2
  curl jq iperf3 socat v2ray trojan shadowsocks-libev shadowsocks-v2ray-plugin simple-obfs b3sum procps iproute2 util-linux
  # HTTP load generator of the new-connection benchmark, and the profiler
  wrk linux-perf
  xvfb xauth dbus dbus-x11 openbox libgl1-mesa-dri x11-utils imagemagick
  # desktop window tests: a StatusNotifierItem watcher, window control
  haskell-status-notifier-item-utils wmctrl
  # signs the self-update tests' packages and manifests' installers
  minisign
  # a Japanese face, so that screenshots of the page in Japanese show text
  fonts-ipafont-gothic
  # a face for all seven languages of the desktop's page (Korean and
  # Chinese have none otherwise; the Linux package depends on it too)
  fonts-noto-cjk
  # SOCKS and HTTP proxy peers for the proxy inbound and outbound tests and
  # the helper's connect tests
  microsocks tinyproxy
  # clients whose first bytes the sniffer fixtures were captured from
  # (tests/core/common/sniff/fixtures/capture.py)
  dnsutils sntp openssh-client stun-client coturn aria2 transmission-cli ngtcp2-client
  # TLS peers for the TLS layer's interop tests and benchmark (openssl comes
  # with libssl-dev's toolchain; ca-certificates holds the system roots)
  openssl ca-certificates gnutls-bin nginx-light
  # nginx as a TLS front that relays to a plain port (its stream module)
  libnginx-mod-stream
  # QUIC and HTTP/3 peers for the QUIC layer's tests (gtlsclient, gtlsserver)
  ngtcp2-server
  # DNS peers: a loopback DNS server, dig, and a load generator for the
  # DNS benchmark; unbound (DNS over TLS) and dnsdist (DNS over HTTPS, and
  # plain DNS over HTTP behind nginx) for the encrypted DNS servers;
  # h2load keeps many DNS-over-HTTPS queries in flight on one HTTP/2
  # connection where dnsperf stalls
  dnsmasq-base dnsutils dnsperf unbound dnsdist nghttp2-client
  # the desktop's front end: Node and npm build it (Vite) and run its tests
  # (Vitest, and playwright-core driving Debian's chromium, in its headless
  # shell); Node and npm themselves are added below only where the machine
  # has none
  chromium-headless-shell
  # the TUN inbound's tests and benchmark: ping through the adapter, the
  # nft tool to read our filter table, and slirp4netns as the reference
  # user-space network stack
  iputils-ping nftables slirp4netns
  # the NTP client's peer: its tests run their own chronyd (-x, so it never
  # sets the clock) with a configuration of their own on a loopback port
  chrony
  # the SSH outbound's peer (its tests run their own sshd on a loopback
  # port) and the Tor outbound's tor, which the core starts itself; neither
  # service is started here
  openssh-server tor
)

# A machine with a Node.js of its own (whose package may carry npm and
# conflict with Debian's) keeps it; otherwise Debian's Node and npm.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
# Whether the machine had an SSH server before: only one that this script
# installs is stopped again below.
had_sshd=0
dpkg-query -W -f='${Status}' openssh-server 2>/dev/null | grep -q "install ok installed" && had_sshd=1
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
# chrony's own service would steer the machine's clock: the tests start the
# daemon themselves, so the service stays stopped and masked.
if command -v systemctl >/dev/null; then $SUDO systemctl mask --now chrony.service >/dev/null 2>&1 || true; fi
# Likewise tor (the Tor outbound starts its own), and an SSH server that came
# with this script (the SSH tests run their own sshd).
if command -v systemctl >/dev/null; then
  $SUDO systemctl mask --now tor.service >/dev/null 2>&1 || true
  if [ "$had_sshd" = 0 ]; then $SUDO systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true; fi
fi
# The front end's packages, exactly as the lock file names them.
(cd "$(dirname "$0")/../desktop/frontend" && npm ci --no-audit --no-fund)
