// Upstream handler adapters: how protocol servers hand each accepted
// stream or packet flow back to the core with its metadata.
#pragma once

#include <functional>
#include <memory>

#include "core/adapter/connections.h"
#include "core/adapter/inbound_context.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/socksaddr.h"

namespace quorlane::adapter {

// A protocol server's hand-off of what it accepted; the end of the
// connection is reported through `on_close`. Either address may be unset.
class UpstreamHandlerAdapterEx {
 public:
  virtual ~UpstreamHandlerAdapterEx() = default;
  virtual void NewConnectionEx(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                               network::Socksaddr destination, CloseHandlerFunc on_close) = 0;
  virtual void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                                     network::Socksaddr destination, CloseHandlerFunc on_close) = 0;
};

using ConnectionHandlerFuncEx = std::function<void(Context, network::ConnPtr, InboundContext, CloseHandlerFunc)>;
using PacketHandlerFuncEx = std::function<void(Context, network::PacketConnPtr, InboundContext, CloseHandlerFunc)>;

// Each stream gets a copy of `metadata` with the stream's source and
// destination put in where they are set.
std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamHandlerEx(InboundContext metadata,
                                                               ConnectionHandlerFuncEx connection_handler,
                                                               PacketHandlerFuncEx packet_handler);

}  // namespace quorlane::adapter
