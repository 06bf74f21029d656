// The block outbound: refuses every connection and packet flow.
#pragma once

#include <memory>

#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/option/any_options.h"

namespace quorlane::block {

// Both overrides wrap their Result in a Task, so a refusal reaches the caller as an error value
// once the task is awaited, like a failed dial of another outbound.
class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(adapter::LoggerPtr logger, std::string tag);

  // Both fail with "operation not permitted".
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;

 private:
  adapter::LoggerPtr logger_;
};

// Takes the same parameters as the factories of the direct and selector outbounds; just the
// options type differs.
Result<std::shared_ptr<adapter::Outbound>> New(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger,
                                               const std::string& tag, option::StubOptions options);

}  // namespace quorlane::block
