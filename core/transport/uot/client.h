// The client side of UDP-over-TCP: UDP flows of a dialer leave as streams
// to the marker names, through that dialer's own stream connections.
#pragma once

#include "core/common/network/dialer.h"

namespace quorlane::uot {

class Client final : public network::Dialer {
 public:
  // `version`: kLegacyVersion or kVersion.
  Client(network::DialerPtr dialer, uint8_t version) : dialer_(std::move(dialer)), version_(version) {}

  // "udp": a flow to `destination` (connect mode in version 2), as a stream
  // of datagrams; other networks go to the dialer unchanged.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  network::Dialer* Upstream() const override { return dialer_.get(); }

 private:
  network::Task<Result<network::PacketConnPtr>> Open(const Context& ctx, bool connect, network::Socksaddr destination);

  network::DialerPtr dialer_;
  uint8_t version_;
};

// The protocol version of an option value: 0 and 2 are version 2, any
// other value the legacy version.
uint8_t ClientVersion(uint8_t option);

}  // namespace quorlane::uot
