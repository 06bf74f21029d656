// Transport records of our ends and v2ray's stream settings for the same
// transports, for the proxy tests that run a protocol over them.
#pragma once

#include <string>
#include <vector>

#include "core/option/v2ray_transport.h"
#include "tests/core/common/tls/tls_test_util.h"

namespace quorlane::proxytest {

inline option::V2RayTransportOptions Ws(std::string path, uint32_t early = 0, std::string header = "") {
  option::V2RayTransportOptions t;
  t.type = "ws";
  t.websocket_options.path = std::move(path);
  t.websocket_options.max_early_data = early;
  t.websocket_options.early_data_header_name = std::move(header);
  return t;
}

inline option::V2RayTransportOptions Http(std::string path, std::vector<std::string> hosts = {}) {
  option::V2RayTransportOptions t;
  t.type = "http";
  t.http_options.path = std::move(path);
  t.http_options.host = option::OneOrMany<std::string>(std::move(hosts));
  return t;
}

// v2ray's "streamSettings" member for `network` ("ws", "http") with its
// settings, over TLS with the test certificate when `tls` (the server's
// side when `server`).
inline std::string V2RayStream(const tlstest::Pki& pki, const std::string& network, const std::string& settings,
                               bool tls, bool server) {
  std::string s = R"("streamSettings": {"network": ")" + network + R"(", ")" + network + R"(Settings": )" + settings;
  if (!tls) return s + "}";
  if (server)
    return s + R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + pki.leaf.cert_path +
           R"(", "keyFile": ")" + pki.leaf.key_path + R"("}]}})";
  return s + R"(, "security": "tls", "tlsSettings": {"serverName": "foo.test", "allowInsecure": true}})";
}

}  // namespace quorlane::proxytest
