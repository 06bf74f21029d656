// SOCKS client: opens streams and UDP associations through a SOCKS4,
// SOCKS4a or SOCKS5 server.
#pragma once

#include <string>

#include "core/common/context.h"
#include "core/common/network/dialer.h"

namespace quorlane::socks {

enum class Version { k4, k4a, k5 };

class Client final : public network::Dialer {
 public:
  Client(network::DialerPtr dialer, network::Socksaddr server, Version version, std::string username,
         std::string password);

  // "tcp": a stream to `destination`. "udp": a SOCKS5 association used as a
  // stream of datagrams to `destination`.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  // A SOCKS5 UDP association.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;

 private:
  network::Task<Result<network::ConnPtr>> Connect(Context ctx, network::Socksaddr destination);

  network::DialerPtr dialer_;
  network::Socksaddr server_;
  Version version_;
  std::string username_;
  std::string password_;
};

}  // namespace quorlane::socks
