// What a Hysteria2 server shows to everyone who does not authenticate: the
// files of a directory, a site it proxies, or a fixed answer.
#pragma once

#include "core/option/hysteria2_masquerade.h"
#include "core/transport/quic/http3/session.h"

namespace quorlane::hysteria2 {

// The handler of `masquerade`; null for an empty type.
Result<quic::http3::AsyncHandler> NewMasquerade(const option::Hysteria2Masquerade& masquerade);

// A file below `root` for a request path; refuses paths that would leave it.
Result<std::string> FilePathFor(const std::string& root, std::string_view request_path);

// The proxied request's target: the target's scheme and host, its path
// joined in front of the request's, the queries combined.
struct ProxyTarget {
  bool tls = false;
  std::string host;  // without the port
  uint16_t port = 0;
  std::string host_header;       // host[:port] of the target
  std::string path_and_query;    // what the request line carries
};
Result<ProxyTarget> ProxyTargetFor(std::string_view target_url, std::string_view request_path);

}  // namespace quorlane::hysteria2
