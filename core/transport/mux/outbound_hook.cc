/*
 * Joins an outbound to its multiplex client from both sides. Below the client, the dialer turns
 * each dial for a TCP network into a call of the outbound's own stream function and offers no
 * packet connections. Above it, the two multiplexed operations write their log line and hand the
 * request to the client. The line comes before the dial, so failed attempts are logged too.
 */
#include "core/transport/mux/outbound_hook.h"

#include "core/common/log/logger.h"
#include "core/common/quote.h"

namespace quorlane::mux {

network::Task<Result<network::ConnPtr>> ProtocolDialer::DialContext(Context ctx, std::string network,
                                                                    network::Socksaddr destination) {
  // The network name is checked here because dial_ receives only the context and the destination.
  if (!network::IsTCPNetwork(network)) co_return Error::New("unknown network: " + network);
  co_return co_await dial_(std::move(ctx), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> ProtocolDialer::ListenPacket(Context, network::Socksaddr) {
  co_return network::ErrUnsupported();
}

void LogDial(log::ContextLogger& logger, const Context& ctx, const std::string& network,
             const network::Socksaddr& destination) {
  // A network that is neither TCP nor UDP logs nothing and raises no error.
  if (network::IsTCPNetwork(network))
    logger.InfoContext(ctx, "outbound connection to ", Escape(destination.String()));
  else if (network::IsUDPNetwork(network))
    logger.InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
}

// The client and logger are held by reference across the await, so both must outlive the task. An
// unknown network is not turned away here but passed on to the client.
network::Task<Result<network::ConnPtr>> DialMultiplexed(Client& client, log::ContextLogger& logger, Context ctx,
                                                        std::string network, network::Socksaddr destination) {
  if (network::IsTCPNetwork(network))
    logger.InfoContext(ctx, "outbound multiplex connection to ", Escape(destination.String()));
  else if (network::IsUDPNetwork(network))
    logger.InfoContext(ctx, "outbound multiplex packet connection to ", Escape(destination.String()));
  co_return co_await client.DialContext(std::move(ctx), std::move(network), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> ListenMultiplexed(Client& client, log::ContextLogger& logger, Context ctx,
                                                                network::Socksaddr destination) {
  // Logged before the call below moves the destination away.
  logger.InfoContext(ctx, "outbound multiplex packet connection to ", Escape(destination.String()));
  co_return co_await client.ListenPacket(std::move(ctx), std::move(destination));
}

}  // namespace quorlane::mux
