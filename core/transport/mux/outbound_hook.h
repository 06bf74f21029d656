// What a proxy outbound needs to send its traffic through a multiplex
// client: a dialer over its own protocol connections for the client's
// sessions, and the two dial operations with their log lines.
#pragma once

#include <functional>

#include "core/transport/mux/client.h"

namespace quorlane::mux {

// The outbound's protocol stream to a destination, without multiplexing.
using StreamDial = std::function<network::Task<Result<network::ConnPtr>>(Context, network::Socksaddr)>;

class ProtocolDialer final : public network::Dialer {
 public:
  explicit ProtocolDialer(StreamDial dial) : dial_(std::move(dial)) {}
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override;

 private:
  StreamDial dial_;
};

// A dialer over `outbound`'s own protocol streams (its DialDirect), for the
// multiplex and UDP-over-TCP clients. The outbound owns those clients, so
// the plain pointer outlives their dials.
template <typename Outbound>
std::shared_ptr<ProtocolDialer> ProtocolDialerOf(Outbound* outbound) {
  return std::make_shared<ProtocolDialer>([outbound](Context ctx, network::Socksaddr destination) {
    return outbound->DialDirect(std::move(ctx), "tcp", std::move(destination));
  });
}

// The log line of a dial that is not multiplexed: "outbound connection
// to" for TCP, "outbound packet connection to" for UDP.
void LogDial(log::ContextLogger& logger, const Context& ctx, const std::string& network,
             const network::Socksaddr& destination);

network::Task<Result<network::ConnPtr>> DialMultiplexed(Client& client, log::ContextLogger& logger, Context ctx,
                                                        std::string network, network::Socksaddr destination);
network::Task<Result<network::PacketConnPtr>> ListenMultiplexed(Client& client, log::ContextLogger& logger, Context ctx,
                                                                network::Socksaddr destination);

}  // namespace quorlane::mux
