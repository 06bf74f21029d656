// The QUIC server TLS settings of a TLS layer server configuration: its
// certificate and key (taken again whenever the configuration replaces
// its context, as a reload does) and its ALPN list.
#pragma once

#include "core/transport/quic/tls.h"
#include "core/transport/tls/server.h"

namespace quorlane::quic {

inline Result<ServerTLS> ServerTLSFrom(const tls::TLSServerConfigPtr& config) {
  auto creds = ServerCredentials::FromContext([config]() -> SSL_CTX* {
    auto ctx = config->STDConfig();
    return ctx ? *ctx : nullptr;
  });
  if (!creds) return creds.error();
  ServerTLS out;
  out.credentials = *creds;
  out.alpn = config->NextProtos();
  return out;
}

}  // namespace quorlane::quic
