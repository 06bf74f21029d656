// Shadowsocks peers for the interop tests: Debian's ss-server and ss-tunnel
// (shadowsocks-libev), obfs-server (simple-obfs) and v2ray's Shadowsocks
// inbound and outbound, ss-local and v2ray-plugin as its client, started
// on free loopback ports, and plain-socket exchanges through them.
#pragma once

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/adapter/outbound.h"
#include "tests/core/protocol/trojan/trojan_peers.h"

namespace quorlane::sstest {

using proxytest::FreePort;
using proxytest::Peer;

// Whether a UDP socket is bound to `port` in this namespace (/proc/net/udp
// lists local ends as hex address:port).
inline bool UdpBound(uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X ", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  while (std::getline(table, line))
    if (line.size() > 20 && line.compare(15, 6, want) == 0) return true;
  return false;
}

// A peer that serves UDP as well answers on its TCP port first: waits (5 s
// at most) until its UDP port is bound too, so the first datagram is not
// refused.
inline Peer WithUdp(Peer peer) {
  for (int i = 0; peer && i < 500 && !UdpBound(peer.port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (peer && !UdpBound(peer.port)) peer.child.reset();
  return peer;
}

// ss-server, UDP relay on.
inline Peer StartSSServer(const std::string& method, const std::string& password) {
  uint16_t port = FreePort();
  return WithUdp(trojantest::StartPeer({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                                        "-m", method, "-u", "-t", "5"},
                                       port));
}

// ss-tunnel: its port forwards TCP and UDP through the server at
// `server_port` to 127.0.0.1:`target_port`.
inline Peer StartSSTunnel(const std::string& method, const std::string& password, uint16_t server_port,
                          uint16_t target_port) {
  uint16_t port = FreePort();
  return WithUdp(trojantest::StartPeer({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b",
                                        "127.0.0.1", "-l", std::to_string(port), "-k", password, "-m", method, "-u",
                                        "-L", "127.0.0.1:" + std::to_string(target_port)},
                                       port));
}

// Debian's v2ray-plugin as a server (WebSocket, its Mux.Cool server
// behind it) in front of the Shadowsocks server at `server_port`, over
// TLS with `cert` and `key` when they are given.
inline Peer StartV2RayPluginServer(uint16_t server_port, const std::string& cert = "", const std::string& key = "") {
  uint16_t port = FreePort();
  std::vector<std::string> argv{"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
                                std::to_string(port), "-remoteAddr", "127.0.0.1", "-remotePort",
                                std::to_string(server_port), "-path", "/ws", "-loglevel", "none"};
  if (!cert.empty()) argv.insert(argv.end(), {"-tls", "-host", "foo.test", "-cert", cert, "-key", key});
  return trojantest::StartPeer(argv, port);
}

// Debian's v2ray-plugin as a client (WebSocket on `path` or, with `mode`
// "quic", QUIC; TLS for foo.test trusting `ca` when it is given) to the
// plugin server at `server_port`. Started on its own rather than by
// ss-local, which would leave it running once ss-local is killed.
inline Peer StartV2RayPluginClient(uint16_t server_port, const std::string& ca = "",
                                   const std::string& mode = "websocket") {
  uint16_t port = FreePort();
  std::vector<std::string> argv{"ss-v2ray-plugin", "-localAddr", "127.0.0.1", "-localPort", std::to_string(port),
                                "-remoteAddr", "127.0.0.1", "-remotePort", std::to_string(server_port), "-path",
                                "/ws", "-mode", mode, "-loglevel", "none"};
  if (!ca.empty()) argv.insert(argv.end(), {"-tls", "-host", "foo.test", "-cert", ca});
  return trojantest::StartPeer(argv, port);
}

// ss-local: a SOCKS5 port relaying through the server at `server_port`.
inline Peer StartSSLocal(const std::string& method, const std::string& password, uint16_t server_port) {
  uint16_t port = FreePort();
  return trojantest::StartPeer({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1",
                                "-l", std::to_string(port), "-k", password, "-m", method},
                               port);
}

// Carries `data` over the open stream `fd` (written from a second thread
// so a large echo cannot stall both ends) and returns what came back, up to
// as much as was sent; gives up after 10 s without a byte. Closes `fd`.
// The sending side stays open until the echo is in: v2ray's relays give a
// half-closed stream only a moment more before dropping it.
inline std::string FdEcho(int fd, const std::string& data) {
  std::thread writer([&] {
    nettest::WriteAll(fd, data);
  });
  std::string out;
  std::vector<char> buf(1 << 16);
  while (out.size() < data.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // unblocks a writer the far end stopped reading
  writer.join();
  ::close(fd);
  return out;
}

// simple-obfs's server in `mode` ("http" or "tls") in front of the
// Shadowsocks server at `server_port`.
inline Peer StartObfsServer(const std::string& mode, uint16_t server_port) {
  uint16_t port = FreePort();
  return trojantest::StartPeer({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                                "127.0.0.1:" + std::to_string(server_port)},
                               port);
}

// v2ray's Shadowsocks inbound, TCP and UDP, relaying to the destination.
inline Peer StartV2RayServer(tlstest::TempDir& dir, const std::string& method, const std::string& password) {
  uint16_t port = FreePort();
  std::string conf = dir.Write("v2ray-ss-server.json", R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "shadowsocks",
      "settings": {"method": ")" + method + R"(", "password": ")" + password + R"(", "network": "tcp,udp"}}],
    "outbounds": [{"protocol": "freedom"}]})");
  return WithUdp(trojantest::StartPeer({"v2ray", "-config", conf}, port));
}

// v2ray forwarding its port (TCP and UDP) through its Shadowsocks outbound
// to 127.0.0.1:`target_port`.
inline Peer StartV2RayTunnel(tlstest::TempDir& dir, const std::string& method, const std::string& password,
                             uint16_t server_port, uint16_t target_port) {
  uint16_t port = FreePort();
  std::string conf = dir.Write("v2ray-ss-client.json", R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "dokodemo-door",
      "settings": {"address": "127.0.0.1", "port": )" + std::to_string(target_port) + R"(, "network": "tcp,udp"}}],
    "outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
                                                        std::to_string(server_port) + R"(, "method": ")" + method +
                                                        R"(", "password": ")" + password + R"("}]}}]})");
  return WithUdp(trojantest::StartPeer({"v2ray", "-config", conf}, port));
}

// Sends `data` to the TCP port and reads until as much came back.
inline std::string TcpExchange(uint16_t port, const std::string& data) {
  int fd = nettest::PosixConnect(port);
  if (fd < 0) return "connect failed";
  return FdEcho(fd, data);
}

// Sends `data` on a stream through `outbound` to `to` and reads back as
// much, waiting at most `wait` for it.
inline Result<std::string> StreamEcho(nettest::IoThread& io, adapter::Outbound& outbound, network::Socksaddr to,
                                      const std::string& data, std::chrono::seconds wait = std::chrono::seconds(5)) {
  return proxytest::RunResult(io, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound.DialContext(Context::Background(), "tcp", to);
    if (!conn) co_return conn.error();
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + wait);
    auto out = co_await tlstest::Exchange(**conn, data, data.size());
    (void)(*conn)->Close();
    co_return out;
  });
}

// Sends one datagram to the UDP port and waits for one back; a tunnel may
// still be setting up its association, so the datagram is sent up to five
// times, a second apart.
inline std::string UdpExchange(uint16_t port, const std::string& data) {
  uint16_t local = 0;
  int fd = nettest::BindLoopbackUdp(local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::string out = "no reply";
  for (int i = 0; i < 5; ++i) {
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out.assign(buf, static_cast<size_t>(n));
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace quorlane::sstest
