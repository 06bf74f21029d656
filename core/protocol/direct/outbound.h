// The direct outbound: connections leave from this machine unchanged,
// through the default dialer.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/adapter/direct_route.h"
#include "core/adapter/lifecycle.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/option/direct.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::dialer {
class DefaultDialer;
}  // namespace quorlane::dialer

namespace quorlane::direct {

class Outbound final : public adapter::AdaptedOutbound,
                       public dialer::DirectDialer,
                       public adapter::DirectRouteOutbound {
 public:
  // `empty`: built without any dial setting.
  Outbound(adapter::LoggerPtr logger, std::string tag, network::DialerPtr dialer, bool empty, Context ctx = {});

  // Takes the TUN adapter's address range at "post-start" and
  // "finish-start"; never fails.
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return {}; }
  // Inside a TUN adapter's prefix and not the adapter's own address: a
  // connection there would go straight back into the adapter.
  bool InTunRange(const network::Socksaddr& destination) const;
  // An ICMP echo flow of the TUN stack, relayed from a socket of this
  // machine with the socket settings of the default dialer's TCP dials to
  // that address (the interface binding and marks, auto-detected ones
  // included).
  Result<adapter::DirectRouteDestinationPtr> NewDirectRouteConnection(
      const adapter::InboundContext& metadata, std::shared_ptr<adapter::DirectRouteContext> route_context,
      std::chrono::nanoseconds timeout) override;

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  bool IsEmpty() const override { return empty_; }

 private:
  void FetchMyAddresses();

  adapter::LoggerPtr logger_;
  network::DialerPtr dialer_;
  // The default dialer under `dialer_`'s wrappers (null under a stand-in),
  // found once: the ICMP relay takes its socket settings from it.
  const dialer::DefaultDialer* default_dialer_;
  bool empty_;
  Context ctx_;
  // Swapped by the start stages, read by every dial without a lock.
  std::atomic<std::shared_ptr<const std::vector<option::Prefix>>> my_addresses_;
};

// Fails with "`detour` is not supported in direct context" when a detour is
// set, with the dialer's error, or with the refusal of "proxy_protocol".
Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::DirectOutboundOptions options);

}  // namespace quorlane::direct
