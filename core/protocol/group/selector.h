// The selector group: one member outbound, chosen by the user, carries the
// group's traffic. The choice is kept in the cache file across restarts;
// switching closes, through the interrupt group, what was opened through
// the previous member.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/connection_handler.h"
#include "core/adapter/direct_route.h"
#include "core/adapter/lifecycle.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/outbound_tag.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/interrupt/group.h"
#include "core/common/network/task_group.h"
#include "core/protocol/group/hand_over.h"
#include "core/option/group.h"

namespace quorlane::group {

class Selector final : public adapter::SelectorGroup,
                       public adapter::OutboundAdapter,
                       public adapter::StreamSink,
                       public adapter::PacketSink,
                       public adapter::DirectRouteOutbound {
 public:
  Selector(const Context& ctx, adapter::LoggerPtr logger, std::string tag, option::SelectorOutboundOptions options);

  std::string Type() const override { return OutboundAdapter::Type(); }
  std::string Tag() const override { return OutboundAdapter::Tag(); }
  std::vector<std::string> Dependencies() const override { return OutboundAdapter::Dependencies(); }
  // The current member's networks; "tcp" and "udp" while none is chosen.
  std::vector<std::string> Network() const override;
  bool HasNetwork(constant::Network network) const override;
  // The current member's tag; the first member's while none is chosen.
  std::string Now() const override;
  std::vector<std::string> All() const override { return tags_; }

  // At "start" resolves the members and picks the stored choice, else the
  // default, else the first member.
  Error Start(adapter::StartStage stage) override;
  bool SelectOutbound(const std::string& tag) override;
  // Waits for the routed flows it is still handing to the connection
  // manager.
  Error Close() override;

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                     adapter::InboundContext metadata) override;
  // An ICMP echo flow through the current member.
  Result<adapter::DirectRouteDestinationPtr> NewDirectRouteConnection(
      const adapter::InboundContext& metadata, std::shared_ptr<adapter::DirectRouteContext> route_context,
      std::chrono::nanoseconds timeout) override;

  // Connections opened through the selector itself and not closed yet.
  size_t Tracked() const { return interrupt_group_->Size(); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The member in use, null before start.
  adapter::OutboundPtr Current() const;
  size_t IndexOf(const std::string& tag) const;
  HandOverTarget Target();

  Context ctx_;
  adapter::LoggerPtr logger_;
  std::weak_ptr<adapter::OutboundManager> outbound_;  // it owns the selector
  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::vector<std::string> tags_;
  std::string default_tag_;
  bool interrupt_external_connections_;
  std::shared_ptr<interrupt::Group> interrupt_group_ = interrupt::Group::Make();
  // Written by Start only, before `started_` is raised; read-only after.
  std::vector<adapter::OutboundPtr> outbounds_;
  std::atomic<bool> started_{false};
  std::atomic<size_t> selected_{kNone};
};

// Fails with "missing tags" when the group has no members.
Result<std::shared_ptr<adapter::Outbound>> NewSelector(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::SelectorOutboundOptions options);

}  // namespace quorlane::group
