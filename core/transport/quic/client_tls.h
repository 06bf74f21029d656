// The QUIC client TLS settings of a TLS layer client configuration: its
// name, ALPN list and verification policy. Only the standard form has
// them (a fingerprinted or REALITY configuration cannot drive QUIC).
#pragma once

#include "core/transport/quic/tls.h"
#include "core/transport/tls/client.h"

namespace quorlane::quic {

inline Result<ClientTLS> ClientTLSFrom(const tls::TLSClientConfigPtr& config) {
  auto* std_config = dynamic_cast<tls::STDClientConfig*>(config.get());
  if (!std_config) return Error::New("QUIC needs a standard TLS configuration");
  ClientTLS out;
  out.server_name = std_config->ServerName();
  out.alpn = std_config->NextProtos();
  out.policy = std::make_shared<tls::PeerPolicy>(std_config->Policy());
  return out;
}

}  // namespace quorlane::quic
