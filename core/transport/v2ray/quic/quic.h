// The V2Ray "quic" transport: each proxied stream is one bidirectional
// stream of a QUIC connection. The client keeps one connection to the
// server and opens a stream on it per dial (a dial costs a stream, not a
// handshake, while the connection lives); the server accepts connections
// on the inbound's UDP socket and hands every stream to the inbound.
#pragma once

#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray {

Result<ClientTransportPtr> NewQUICClient(const Context& ctx, network::DialerPtr dialer, network::Socksaddr server,
                                         const option::V2RayQUICOptions& options, tls::TLSClientConfigPtr tls);
Result<ServerTransportPtr> NewQUICServer(const Context& ctx, adapter::LoggerPtr logger,
                                         const option::V2RayQUICOptions& options, tls::TLSServerConfigPtr tls,
                                         std::shared_ptr<adapter::UpstreamHandler> handler);

}  // namespace quorlane::v2ray
