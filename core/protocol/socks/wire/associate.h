// The UDP ASSOCIATE command of the SOCKS5 server, beside the reply that
// both it and the stream commands write.
#pragma once

#include <cstdint>

#include "core/protocol/socks/wire/server.h"

namespace quorlane::socks {

network::Task<Error> WriteReply5(network::Conn& conn, uint8_t code, const network::Socksaddr& bound);

// Opens the association's UDP socket, replies with its address and hands
// the flow on once the first datagram names its destination.
network::Task<Error> Associate(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                               adapter::PacketSink& packets, adapter::InboundContext metadata,
                               const network::Socksaddr& requested, adapter::CloseHandlerFunc on_close);

}  // namespace quorlane::socks
