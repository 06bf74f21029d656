// How protocol servers, transports and the TUN stack hand each stream or
// packet flow they accepted back to the core: with its addresses, awaited
// to the flow's end.
#pragma once

#include <functional>
#include <memory>

#include "core/adapter/direct_route.h"
#include "core/adapter/inbound_context.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/socksaddr.h"

namespace quorlane::adapter {

// Where an accepted flow came from and goes; either address may be unset.
struct FlowEnds {
  network::Socksaddr source;
  network::Socksaddr destination;
  // What the TUN stack's pre-match decided for the flow; null elsewhere.
  std::shared_ptr<PreMatchedFlow> pre_matched;
};

// Owns `conn` from the call on and serves it as a step of the caller's
// task, to its end; returns how it ended (empty after a clean end).
class UpstreamHandler {
 public:
  virtual ~UpstreamHandler() = default;
  virtual network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, FlowEnds ends) = 0;
  virtual network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn, FlowEnds ends) = 0;
};

using StreamHandlerFunc = std::function<network::Task<Error>(Context, network::ConnPtr, InboundContext)>;
using PacketHandlerFunc = std::function<network::Task<Error>(Context, network::PacketConnPtr, InboundContext)>;

// Each flow gets a copy of `metadata` with the flow's source and
// destination put in where they are set.
std::shared_ptr<UpstreamHandler> NewUpstreamHandler(InboundContext metadata, StreamHandlerFunc stream_handler,
                                                    PacketHandlerFunc packet_handler);

}  // namespace quorlane::adapter
