// DNS hijacking: the queries a client sends on a hijacked stream or flow
// are answered by the DNS router. Streams carry length-framed queries that
// are read on while earlier ones are answered; flows get one datagram per
// answer, truncated for UDP.
#pragma once

#include <memory>
#include <vector>

#include "core/adapter/dns.h"
#include "core/adapter/inbound_context.h"
#include "core/common/network/conn.h"
#include "core/common/network/replay.h"
#include "core/common/log/logger.h"

namespace quorlane::dns {

// Room left in front of an answer datagram for the layers below.
inline constexpr size_t kHijackHeadroom = 1024;

// Serves framed queries until the client goes quiet for 10 s or closes;
// an end of that kind is success.
network::Task<Error> HijackDNSStream(Context ctx, std::shared_ptr<adapter::DNSRouter> router, network::ConnPtr conn,
                                     adapter::InboundContext metadata, log::ContextLoggerPtr logger);

// Serves datagrams (first those already read) until the flow is idle for
// 10 s or ends.
network::Task<Error> HijackDNSPacket(Context ctx, std::shared_ptr<adapter::DNSRouter> router,
                                     network::PacketConnPtr conn, std::vector<network::HeldPacket> held,
                                     adapter::InboundContext metadata, log::ContextLoggerPtr logger);

// Answers one query datagram back to `destination`; failures are logged.
network::Task<void> ExchangeDNSPacket(Context ctx, std::shared_ptr<adapter::DNSRouter> router,
                                      log::ContextLoggerPtr logger, network::PacketConnPtr conn, network::Buffer query,
                                      adapter::InboundContext metadata, network::Socksaddr destination);

}  // namespace quorlane::dns
