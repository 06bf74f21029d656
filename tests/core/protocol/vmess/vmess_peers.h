// What the VMess tests share: the user ID, Debian's v2ray as a VMess
// server and as a client (a SOCKS5 port whose VMess outbound reaches our
// inbound), and a duplex echo check that writes while it reads.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"

namespace quorlane::vmesstest {

inline constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

inline proxytest::Peer StartV2Ray(const std::string& conf, uint16_t port) {
  proxytest::Peer peer;
  peer.port = port;
  peer.child = std::make_unique<clashapi::testing::Child>(std::vector<std::string>{"v2ray", "-config", conf});
  if (!proxytest::WaitListening(peer.port)) peer.child.reset();
  return peer;
}

// v2ray with one VMess user on a free port, relaying freely.
inline proxytest::Peer StartV2RayServer(const tlstest::TempDir& dir, int alter_id = 0) {
  uint16_t port = proxytest::FreePort();
  std::string conf = dir.Write("v2ray-vmess.json", R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
                                                       R"(, "protocol": "vmess",
      "settings": {"clients": [{"id": ")" + std::string(kId) + R"(", "alterId": )" +
                                                       std::to_string(alter_id) + R"(}]}}],
    "outbounds": [{"protocol": "freedom"}]})");
  return StartV2Ray(conf, port);
}

// v2ray with a SOCKS5 inbound (UDP on) whose VMess outbound reaches
// `server_port` with `security` and `alter_id`, over TLS when `tls`, and
// through its Mux.Cool client when `mux`.
inline proxytest::Peer StartV2RayClient(const tlstest::TempDir& dir, uint16_t server_port, const std::string& security,
                                        int alter_id, bool tls, bool mux = false) {
  uint16_t port = proxytest::FreePort();
  std::string stream = tls ? R"(, "streamSettings": {"security": "tls",
      "tlsSettings": {"serverName": "foo.test", "allowInsecure": true}})"
                           : "";
  std::string conf = dir.Write("v2ray-vmess-client.json", R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
                                                              R"(, "protocol": "socks",
      "settings": {"udp": true, "ip": "127.0.0.1"}}],
    "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
                                                              std::to_string(server_port) + R"(,
      "users": [{"id": ")" + std::string(kId) + R"(", "alterId": )" + std::to_string(alter_id) +
                                                              R"(, "security": ")" + security + R"("}]}]})" +
                                                              (mux ? R"(, "mux": {"enabled": true, "concurrency": 8})" : "") +
                                                              stream + "}]}");
  return StartV2Ray(conf, port);
}

// Writes `data` while reading as much back, so neither side stalls the other.
inline network::Task<Result<std::string>> Echo(network::Conn& conn, const std::string& data) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string got;
  auto writer = [&]() -> network::Task<Error> {
    for (size_t at = 0; at < data.size(); at += 100000) {
      size_t n = std::min<size_t>(100000, data.size() - at);
      if (Error err = co_await conn.Write(std::as_bytes(std::span(data.data() + at, n)))) co_return err;
    }
    co_return Error{};
  };
  auto reader = [&]() -> network::Task<Error> {
    std::vector<std::byte> buf(65536);
    while (got.size() < data.size()) {
      auto n = co_await conn.Read(buf);
      if (!n) co_return n.error();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return Error{};
  };
  auto [werr, rerr] = co_await (writer() && reader());
  if (werr) co_return werr;
  if (rerr) co_return rerr;
  co_return got;
}

}  // namespace quorlane::vmesstest
