// The direct outbound: connections leave from this machine unchanged,
// through the default dialer.
#pragma once

#include <memory>

#include "core/adapter/lifecycle.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/dialer/dialer.h"
#include "core/option/direct.h"

namespace quorlane::direct {

class Outbound final : public adapter::AdaptedOutbound, public dialer::DirectDialer {
 public:
  // `empty`: built without any dial setting.
  Outbound(adapter::LoggerPtr logger, std::string tag, network::DialerPtr dialer, bool empty);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  bool IsEmpty() const override { return empty_; }

 private:
  adapter::LoggerPtr logger_;
  network::DialerPtr dialer_;
  bool empty_;
};

// Fails with "`detour` is not supported in direct context" when a detour is
// set, with the dialer's error, or with the refusal of "proxy_protocol".
Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::DirectOutboundOptions options);

}  // namespace quorlane::direct
