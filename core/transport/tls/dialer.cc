#include "core/transport/tls/dialer.h"

namespace quorlane::tls {

network::Task<Result<network::ConnPtr>> Dialer::DialContext(Context ctx, std::string network,
                                                            network::Socksaddr destination) {
  if (!network::IsTCPNetwork(network)) co_return network::ErrInvalidArgument();
  auto conn = co_await DialTLSContext(std::move(ctx), std::move(destination));
  if (!conn) co_return conn.error();
  co_return network::ConnPtr(std::move(*conn));
}

network::Task<Result<TLSConnPtr>> Dialer::DialTLSContext(Context ctx, network::Socksaddr destination) {
  auto conn = co_await dialer_->DialContext(ctx, "tcp", destination);
  if (!conn) co_return conn.error();
  auto client = config_->Client(*conn);
  if (!client) {
    (void)(*conn)->Close();
    co_return client.error();
  }
  if (Error err = co_await (*client)->HandshakeContext(ctx)) {
    (void)(*conn)->Close();
    co_return err;
  }
  co_return std::move(*client);
}

network::Task<Result<network::PacketConnPtr>> Dialer::ListenPacket(Context, network::Socksaddr) {
  co_return network::ErrInvalidArgument();
}

Result<network::DialerPtr> NewDialerFromOptions(const Context& ctx, const adapter::LoggerPtr& logger,
                                                network::DialerPtr dialer, const std::string& server_address,
                                                const option::OutboundTLSOptions& options) {
  if (!options.enabled) return dialer;
  auto config = NewClientWithOptions({ctx, logger, server_address, options, false});
  if (!config) return config.error();
  return network::DialerPtr(std::make_shared<Dialer>(std::move(dialer), std::move(*config)));
}

}  // namespace quorlane::tls
