#include "core/protocol/direct/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/json/codec.h"
#include "core/common/quote.h"

namespace quorlane::direct {
namespace {

// "tcp4" is "tcp", "udp6" is "udp" and so on; other names stay.
std::string NetworkFamily(const std::string& network) {
  for (const char* family : {"tcp", "udp", "icmp", "ip"})
    if (network.starts_with(family)) return family;
  return network;
}

// No dial setting is given: the record encodes to an empty object (the
// UDP-fragment default is no key).
bool HasNoDialSetting(const option::DialerOptions& options) {
  auto encoded = json::Encode(options);
  return encoded.ok() && encoded->is_object() && encoded->empty();
}

}  // namespace

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, network::DialerPtr dialer, bool empty)
    : AdaptedOutbound("direct", std::move(tag), {"tcp", "udp"}),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      empty_(empty) {}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  auto [child, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = Tag();
  metadata->destination = destination;
  network = NetworkFamily(network);
  if (network == "tcp")
    logger_->InfoContext(child, "outbound connection to ", Escape(destination.String()));
  else if (network == "udp")
    logger_->InfoContext(child, "outbound packet connection to ", Escape(destination.String()));
  co_return co_await dialer_->DialContext(std::move(child), std::move(network), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  auto [child, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = Tag();
  metadata->destination = destination;
  logger_->InfoContext(child, "outbound packet connection");
  co_return co_await dialer_->ListenPacket(std::move(child), std::move(destination));
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::DirectOutboundOptions options) {
  // Datagrams above the path MTU are fragmented rather than refused.
  options.udp_fragment_default = true;
  if (!options.detour.empty()) return Error::New("`detour` is not supported in direct context");
  // Destinations may be names, so a named resolver is checked here.
  auto dialer = dialer::NewWithOptions(ctx, options, true);
  if (!dialer) return dialer.error();
  const bool empty = HasNoDialSetting(options);
  if (options.proxy_protocol != 0) return Error::New("Proxy Protocol is deprecated and removed in quorlane 1.6.0");
  return std::shared_ptr<adapter::Outbound>(std::make_shared<Outbound>(std::move(logger), tag, *dialer, empty));
}

}  // namespace quorlane::direct
