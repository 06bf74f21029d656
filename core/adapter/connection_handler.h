// Outbounds that take a routed connection or packet flow themselves
// instead of serving the connection manager as a dialer.
#pragma once

#include "core/adapter/connections.h"
#include "core/adapter/inbound_context.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace quorlane::adapter {

// Owns `conn` from the call on and reports its end through `on_close`.
class ConnectionHandlerEx {
 public:
  virtual ~ConnectionHandlerEx() = default;
  virtual void NewConnectionEx(Context ctx, network::ConnPtr conn, InboundContext metadata,
                               CloseHandlerFunc on_close) = 0;
};

class PacketConnectionHandlerEx {
 public:
  virtual ~PacketConnectionHandlerEx() = default;
  virtual void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, InboundContext metadata,
                                     CloseHandlerFunc on_close) = 0;
};

}  // namespace quorlane::adapter
