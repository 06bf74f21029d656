// Trojan peers for the interop tests and the benchmark: Debian's trojan
// (server and client) and v2ray's Trojan inbound and outbound, started on
// free loopback ports with a test certificate, and a loopback UDP echo.
#pragma once

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::trojantest {

using proxytest::FreePort;
using proxytest::Peer;

inline Peer StartPeer(std::vector<std::string> argv, uint16_t port) {
  Peer peer;
  peer.port = port;
  peer.child = std::make_unique<clashapi::testing::Child>(argv);
  if (!proxytest::WaitListening(peer.port)) peer.child.reset();
  return peer;
}

// Debian's trojan server on a free port; bad requests go to `fallback_port`.
inline Peer StartTrojanServer(tlstest::Pki& pki, const std::string& password, uint16_t fallback_port) {
  uint16_t port = FreePort();
  std::string conf = pki.dir.Write("trojan-server.json", R"({"run_type": "server", "local_addr": "127.0.0.1",
    "local_port": )" + std::to_string(port) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                                                             std::to_string(fallback_port) + R"(,
    "password": [")" + password + R"("], "log_level": 2,
    "ssl": {"cert": ")" + pki.leaf.cert_path + R"(", "key": ")" +
                                                             pki.leaf.key_path + R"("}})");
  return StartPeer({"trojan", "-c", conf}, port);
}

// Debian's trojan client: a SOCKS5 port that tunnels to `server_port`.
inline Peer StartTrojanClient(tlstest::Pki& pki, const std::string& password, uint16_t server_port) {
  uint16_t port = FreePort();
  std::string conf = pki.dir.Write("trojan-client.json", R"({"run_type": "client", "local_addr": "127.0.0.1",
    "local_port": )" + std::to_string(port) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                                                             std::to_string(server_port) + R"(,
    "password": [")" + password + R"("], "log_level": 2,
    "ssl": {"verify": true, "verify_hostname": true, "cert": ")" +
                                                             pki.ca.cert_path + R"(", "sni": "foo.test"}})");
  return StartPeer({"trojan", "-c", conf}, port);
}

// Debian's nginx as a TLS front (TLS 1.2 and 1.3, the test PKI's leaf)
// that relays each connection in the clear to `backend_port`; empty when
// nginx or its stream module is missing.
inline Peer StartNginxTLSFront(tlstest::Pki& pki, uint16_t backend_port) {
  const char* module = "/usr/lib/nginx/modules/ngx_stream_module.so";
  if (!std::filesystem::exists(module)) return {};
  const uint16_t port = FreePort();
  const std::string d = pki.dir.path();
  std::string conf = pki.dir.Write(
      "nginx-front.conf", std::string("load_module ") + module + ";\nworker_processes 1;\nmaster_process off;\n" +
                              "daemon off;\npid " + d + "/nginx-front.pid;\nerror_log " + d +
                              "/nginx-front.log;\nevents { worker_connections 64; }\nstream {\n server {\n  listen 127.0.0.1:" +
                              std::to_string(port) + " ssl;\n  ssl_protocols TLSv1.2 TLSv1.3;\n  ssl_certificate " +
                              pki.leaf.cert_path + ";\n  ssl_certificate_key " + pki.leaf.key_path +
                              ";\n  proxy_pass 127.0.0.1:" + std::to_string(backend_port) + ";\n }\n}\n");
  return StartPeer({"/usr/sbin/nginx", "-p", d, "-c", conf}, port);
}

// v2ray with its Trojan inbound over TLS, relaying to the destination.
inline Peer StartV2RayServer(tlstest::Pki& pki, const std::string& password) {
  uint16_t port = FreePort();
  std::string conf = pki.dir.Write("v2ray-server.json", R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
                                                            R"(, "protocol": "trojan",
      "settings": {"clients": [{"password": ")" + password + R"("}]},
      "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [
        {"certificateFile": ")" + pki.leaf.cert_path + R"(", "keyFile": ")" +
                                                            pki.leaf.key_path + R"("}]}}}],
    "outbounds": [{"protocol": "freedom"}]})");
  return StartPeer({"v2ray", "-config", conf}, port);
}

// v2ray with a SOCKS5 inbound (UDP on) and its Trojan outbound over TLS.
inline Peer StartV2RayClient(tlstest::Pki& pki, const std::string& password, uint16_t server_port) {
  uint16_t port = FreePort();
  std::string conf =
      pki.dir.Write("v2ray-client.json", R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                             std::to_string(port) + R"(, "protocol": "socks",
      "settings": {"udp": true, "ip": "127.0.0.1"}}],
    "outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
                                             std::to_string(server_port) + R"(, "password": ")" + password + R"("}]},
      "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "foo.test", "allowInsecure": true}}}]})");
  return StartPeer({"v2ray", "-config", conf}, port);
}

// Echoes every datagram back to its sender until destroyed.
class UdpEcho {
 public:
  // `answer_port`: each answer is the sender's port in decimal instead of
  // its datagram, so a test sees which socket a flow leaves from.
  explicit UdpEcho(bool answer_port = false) {
    thread_ = std::thread([this, answer_port] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (answer_port) n = std::snprintf(buf, sizeof buf, "%u", unsigned{ntohs(from.sin_port)});
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  network::Socksaddr addr() const { return network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_); }

 private:
  uint16_t port_ = 0;
  int fd_ = nettest::BindLoopbackUdp(port_);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends one datagram on `conn` and waits (at most 5 s) for the echo.
inline network::Task<Result<std::string>> EchoPacket(network::PacketConn& conn, network::Socksaddr to,
                                                     std::string data) {
  network::Buffer out = network::Buffer::Copy(std::as_bytes(std::span(data)), 600);
  if (Error err = co_await conn.WritePacket(out, to)) co_return err;
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  network::Buffer in = network::Buffer::Get(network::kLargeBufferSize);
  in.Reset(network::kPacketHeadroom);
  auto from = co_await conn.ReadPacket(in);
  if (!from) co_return from.error();
  co_return std::string(reinterpret_cast<const char*>(in.Data()), in.Len());
}

}  // namespace quorlane::trojantest
