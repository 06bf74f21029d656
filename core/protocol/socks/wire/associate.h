// The UDP ASSOCIATE command of the SOCKS5 server, beside the reply that
// both it and the stream commands write.
#pragma once

#include <cstdint>

#include "core/protocol/socks/wire/server.h"

namespace quorlane::socks {

network::Task<Error> WriteReply5(network::Conn& conn, uint8_t code, const network::Socksaddr& bound);

// Opens the association's UDP socket, replies with its address and, once
// the first datagram names its destination (set in `metadata`), returns
// the flow to route.
network::Task<Result<Request>> Associate(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                         const ServerOptions& options, adapter::InboundContext& metadata,
                                         const network::Socksaddr& requested);

}  // namespace quorlane::socks
