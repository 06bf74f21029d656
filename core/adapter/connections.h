// The connection manager: the last step of every routed connection and
// flow whose outbound does not take it itself, and the registry of the
// outbound sockets the default dialer opens.
#pragma once

#include <functional>

#include "core/adapter/inbound_context.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/dialer.h"

namespace quorlane::adapter {

// Told once how a connection ended: empty after a clean end.
using CloseHandlerFunc = std::function<void(Error)>;

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;

  // `stage` is the core's start stage number; nothing happens at any stage.
  virtual Error Start(int stage) = 0;
  // Closes every tracked socket; the manager stays usable.
  virtual Error Close() = 0;
  virtual void CloseAll() = 0;
  // Tracked sockets now; never waits.
  virtual int Count() const = 0;

  // Opens the outbound side through `dialer` and relays both directions
  // to their end, in the caller's task. Returns how the connection ended:
  // empty after a clean end, else the first error of the dial, the
  // handshake reply or either direction.
  virtual network::Task<Error> NewConnection(Context ctx, network::DialerPtr dialer, network::ConnPtr conn,
                                             InboundContext metadata) = 0;
  virtual network::Task<Error> NewPacketConnection(Context ctx, network::DialerPtr dialer, network::PacketConnPtr conn,
                                                   InboundContext metadata) = 0;
  // The same with a record the caller shares with others (the connection
  // trackers): the relay keeps it instead of a copy of its own, and never
  // changes it.
  virtual network::Task<Error> NewSharedConnection(Context ctx, network::DialerPtr dialer, network::ConnPtr conn,
                                                   std::shared_ptr<InboundContext> metadata) {
    return NewConnection(std::move(ctx), std::move(dialer), std::move(conn), *metadata);
  }
  virtual network::Task<Error> NewSharedPacketConnection(Context ctx, network::DialerPtr dialer,
                                                         network::PacketConnPtr conn,
                                                         std::shared_ptr<InboundContext> metadata) {
    return NewPacketConnection(std::move(ctx), std::move(dialer), std::move(conn), *metadata);
  }

  // Registers an outbound socket so CloseAll reaches it.
  virtual network::ConnPtr TrackConn(network::ConnPtr conn) = 0;
  virtual network::PacketConnPtr TrackPacketConn(network::PacketConnPtr conn) = 0;
};

}  // namespace quorlane::adapter
