// The "tun" inbound: captures the machine's IP traffic through a TUN
// adapter and hands every connection and packet flow to the router.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound.h"
#include "core/adapter/router.h"
#include "core/option/tun.h"
#include "core/protocol/tun/stack.h"
#include "platform/tun.h"

namespace quorlane::tun {

// Both bounds belong to the range: a single UID is stored with start equal to end.
struct UIDRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const UIDRange&) const = default;
};

// "start:end" ranges; numbers take a 0x, 0o, 0 or 0b base prefix.
Result<std::vector<UIDRange>> ParseRange(const std::vector<std::string>& ranges);

// Must be owned by a shared_ptr, since opening the interface passes shared_from_this to the stack
// as its handler.
class Inbound final : public adapter::Inbound, public Handler, public std::enable_shared_from_this<Inbound> {
 public:
  // Leaves the options at their defaults; NewInbound fills in the private fields afterwards, which
  // is why it is a friend.
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag);

  std::string Type() const override { return "tun"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  adapter::PreMatchResult PrepareConnection(constant::Network network, const network::Socksaddr& source,
                                            const network::Socksaddr& destination,
                                            std::shared_ptr<adapter::DirectRouteContext> route_context,
                                            std::chrono::nanoseconds timeout) override;
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::FlowEnds ends) override;
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn, adapter::FlowEnds ends) override;

  // The configured options, plus the name picked at kStart if none was given. Ranges from rule
  // sets are absent, as they go into the copy the device is opened with.
  const corvane::platform::TunOptions& DeviceOptions() const { return tun_options_; }
  std::chrono::nanoseconds UDPTimeout() const { return udp_timeout_; }

 private:
  friend Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context&, adapter::RouterPtr, adapter::LoggerPtr,
                                                              const std::string&, option::TunInboundOptions);
  Error StartInterface();

  Context ctx_;
  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
  std::string tag_;
  corvane::platform::TunOptions tun_options_;
  std::vector<UIDRange> include_uid_, exclude_uid_;
  std::chrono::nanoseconds udp_timeout_{std::chrono::minutes(5)};
  std::string stack_name_;
  // True when both auto_route and strict_route are configured; StartInterface then registers the
  // output mark.
  bool strict_route_ = false;
  std::vector<adapter::RuleSetPtr> route_rule_set_, route_exclude_rule_set_;
  // Null until kStart opens it. Declared before stack_, so that destruction, which runs in reverse
  // order, drops the inbound's reference to the stack while the device still exists.
  std::unique_ptr<corvane::platform::TunDevice> device_;
  // Set after device_, so it can be null while device_ is not; Close checks each on its own.
  std::shared_ptr<Stack> stack_;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::TunInboundOptions options);

}  // namespace quorlane::tun
