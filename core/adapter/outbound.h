// An outbound: a named dialer that routed connections leave through.
#pragma once

#include <string>
#include <vector>

#include "core/adapter/connections.h"
#include "core/adapter/inbound_context.h"
#include "core/common/network/dialer.h"

namespace quorlane::adapter {

class Outbound : public network::Dialer {
 public:
  // The configuration "type" and "tag".
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
  // The network names it carries ("tcp", "udp", "icmp").
  virtual std::vector<std::string> Network() const = 0;
  // Tags of the outbounds that must start before this one.
  virtual std::vector<std::string> Dependencies() const = 0;
};

// Outbounds that take a routed stream or flow themselves instead of serving
// as the connection manager's dialer. Complete like the manager's forms:
// once the flow runs or has failed (`on_close` has then been called).
class ConnectionHandlerEx {
 public:
  virtual ~ConnectionHandlerEx() = default;
  virtual network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, InboundContext metadata,
                                              CloseHandlerFunc on_close) = 0;
};
class PacketConnectionHandlerEx {
 public:
  virtual ~PacketConnectionHandlerEx() = default;
  virtual network::Task<void> NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn,
                                                    InboundContext metadata, CloseHandlerFunc on_close) = 0;
};

}  // namespace quorlane::adapter
