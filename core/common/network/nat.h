// Address-translating packet connections for UDP flows whose destination
// was resolved or rewritten: datagrams the client addresses to
// `destination` go to `origin` instead, and (two-way) datagrams arriving
// from `origin` are reported as coming from `destination`, so the client
// sees replies from the address it used, a domain name included.
#pragma once

#include "core/common/network/conn.h"

namespace quorlane::network {

class NatPacketConn final : public WrapperPacketConn {
 public:
  NatPacketConn(PacketConnPtr upstream, Socksaddr origin, Socksaddr destination, bool two_way)
      : WrapperPacketConn(std::move(upstream)),
        origin_(std::move(origin)),
        destination_(std::move(destination)),
        two_way_(two_way) {
    layer_.reads_through = !two_way_;
    layer_.writes_through = false;
  }

  Task<Result<Socksaddr>> ReadPacket(Buffer& buffer) override;
  Task<Error> WritePacket(Buffer& buffer, const Socksaddr& destination) override;

 private:
  Socksaddr origin_;
  Socksaddr destination_;
  bool two_way_;
};

// Outgoing datagrams translated, incoming left as they are.
PacketConnPtr NewUnidirectionalNatPacketConn(PacketConnPtr conn, Socksaddr origin, Socksaddr destination);
// Both directions translated.
PacketConnPtr NewNatPacketConn(PacketConnPtr conn, Socksaddr origin, Socksaddr destination);
// The translation of a destination that a route action rewrote.
PacketConnPtr NewDestinationNatPacketConn(PacketConnPtr conn, Socksaddr origin, Socksaddr destination);

}  // namespace quorlane::network
