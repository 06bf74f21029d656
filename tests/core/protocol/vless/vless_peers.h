// Debian's v2ray as a VLESS peer (its server with a freedom outbound, its
// client behind a SOCKS5 port), over plain TCP or TLS with the test
// certificate, and a stream exchange that writes and reads at once.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>

#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/protocol/trojan/trojan_peers.h"

namespace quorlane::vlesstest {

// Starts v2ray as a VLESS server or client from a JSON config, and echoes data through a
// connection. Both start functions pick a free port, write it into the config and pass it to
// StartPeer, so the returned peer's port is the one to connect to. This ID goes into both configs
// and is also the default of our own ends in the interop test, which is why they accept each
// other.
inline constexpr const char* kUserId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Returns a whole JSON object to stand after the "streamSettings" key. The server's side names the
// certificate files, the client's side the server name.
inline std::string StreamSettings(tlstest::Pki& pki, bool tls, bool server) {
  if (!tls) return R"({"network": "tcp"})";
  if (server)
    return R"({"network": "tcp", "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" +
           pki.leaf.cert_path + R"(", "keyFile": ")" + pki.leaf.key_path + R"("}]}})";
  return R"({"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "foo.test", "allowInsecure": true}})";
}

inline proxytest::Peer StartV2RayServer(tlstest::Pki& pki, bool tls) {
  uint16_t port = proxytest::FreePort();
  std::string conf = pki.dir.Write("v2ray-vless-server.json", R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "vless",
      "settings": {"clients": [{"id": ")" + kUserId + R"("}], "decryption": "none"},
      "streamSettings": )" + StreamSettings(pki, tls, true) + R"(}],
    "outbounds": [{"protocol": "freedom"}]})");
  return trojantest::StartPeer({"v2ray", "-config", conf}, port);
}

// `mux`: through its Mux.Cool client.
inline proxytest::Peer StartV2RayClient(tlstest::Pki& pki, bool tls, uint16_t server_port, bool mux = false) {
  // This is the SOCKS port that callers connect to; server_port is where the client sends VLESS.
  uint16_t port = proxytest::FreePort();
  std::string conf = pki.dir.Write("v2ray-vless-client.json", R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "socks",
      "settings": {"udp": true, "ip": "127.0.0.1"}}],
    "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
                                             std::to_string(server_port) + R"(,
      "users": [{"id": ")" + kUserId + R"(", "encryption": "none"}]}]},
      "streamSettings": )" + StreamSettings(pki, tls, false) +
                                             (mux ? R"(, "mux": {"enabled": true, "concurrency": 8})" : "") + R"(}]})");
  return trojantest::StartPeer({"v2ray", "-config", conf}, port);
}

// Writes `data` while reading as much back, so neither side stalls the other.
inline network::Task<Result<std::string>> Echo(network::Conn& conn, const std::string& data) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Filled by the reader through its reference capture, and returned only if both directions
  // succeed.
  std::string got;
  auto writer = [&]() -> network::Task<Error> {
    // The default 10 MB, 10485760 bytes, goes out as 104 writes of 100000 bytes and a last one of
    // 85760. Empty data causes no write and no read.
    for (size_t at = 0; at < data.size(); at += 100000) {
      size_t n = std::min<size_t>(100000, data.size() - at);
      if (Error err = co_await conn.Write(std::as_bytes(std::span(data.data() + at, n)))) co_return err;
    }
    co_return Error{};
  };
  auto reader = [&]() -> network::Task<Error> {
    std::vector<std::byte> buf(65536);
    // Stops once enough bytes have arrived; whatever the last read brought is kept, so surplus
    // bytes show up in the caller's comparison.
    while (got.size() < data.size()) {
      auto n = co_await conn.Read(buf);
      if (!n) co_return n.error();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return Error{};
  };
  // Resumes when both sides have finished. An Error is a returned value and not an exception, so
  // it does not cancel the other side. If both fail, the write error is reported.
  auto [werr, rerr] = co_await (writer() && reader());
  if (werr) co_return werr;
  if (rerr) co_return rerr;
  co_return got;
}

}  // namespace quorlane::vlesstest
