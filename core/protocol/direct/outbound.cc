#include "core/protocol/direct/outbound.h"

#include "core/common/dialer/dialer.h"

namespace quorlane::direct {

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, network::DialerPtr dialer)
    : AdaptedOutbound("direct", std::move(tag), {"tcp", "udp"}), logger_(std::move(logger)), dialer_(std::move(dialer)) {}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  co_return co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  co_return co_await dialer_->ListenPacket(std::move(ctx), std::move(destination));
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::DirectOutboundOptions options) {
  if (!options.detour.empty()) return Error::New("`detour` is not supported in direct context");
  auto dialer = dialer::NewWithOptions(ctx, options, true);
  if (!dialer) return dialer.error();
  return std::shared_ptr<adapter::Outbound>(std::make_shared<Outbound>(std::move(logger), tag, *dialer));
}

}  // namespace quorlane::direct
