// The URL-test group: member outbounds of which the fastest by URL test
// carries the traffic (one for TCP, one for UDP); see urltest_group.h for
// the engine that tests and chooses.
#pragma once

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
#include "core/common/network/task_group.h"
#include "core/option/group.h"
#include "core/protocol/group/urltest_group.h"

namespace quorlane::group {

class URLTestOutbound final : public adapter::URLTestGroup,
                              public adapter::OutboundAdapter,
                              public adapter::StreamSink,
                              public adapter::PacketSink,
                              public adapter::DirectRouteOutbound,
                              public std::enable_shared_from_this<URLTestOutbound> {
 public:
  URLTestOutbound(const Context& ctx, adapter::LoggerPtr logger, std::string tag, option::URLTestOutboundOptions options);

  std::string Type() const override { return OutboundAdapter::Type(); }
  std::string Tag() const override { return OutboundAdapter::Tag(); }
  std::vector<std::string> Dependencies() const override { return OutboundAdapter::Dependencies(); }
  std::vector<std::string> Network() const override { return OutboundAdapter::Network(); }
  bool HasNetwork(constant::Network network) const override { return OutboundAdapter::HasNetwork(network); }
  // The TCP choice's tag, else the UDP choice's, else empty.
  std::string Now() const override;
  std::vector<std::string> All() const override { return tags_; }

  // At "start" resolves the members and makes the engine; at
  // "finish-start" runs the one test after the core's start.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  network::Task<std::map<std::string, uint16_t>> URLTest(bool force) override;

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // Routed flows are dialled through the group itself, so they are tracked
  // (as external) and follow a change of choice when asked to.
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                     adapter::InboundContext metadata) override;
  // An ICMP echo flow through the member that carries TCP.
  Result<adapter::DirectRouteDestinationPtr> NewDirectRouteConnection(
      const adapter::InboundContext& metadata, std::shared_ptr<adapter::DirectRouteContext> route_context,
      std::chrono::nanoseconds timeout) override;

  // The engine, null before start (tests).
  group::URLTestGroup* Engine() const { return group_.get(); }

 private:
  Result<adapter::OutboundPtr> Member(const std::string& family);

  Context ctx_;
  adapter::LoggerPtr logger_;
  std::weak_ptr<adapter::OutboundManager> outbound_;  // it owns the group
  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::vector<std::string> tags_;
  URLTestGroupOptions options_;
  std::unique_ptr<group::URLTestGroup> group_;
};

// Fails with "missing tags" when the group has no members.
Result<std::shared_ptr<adapter::Outbound>> NewURLTest(const Context& ctx, adapter::RouterPtr router,
                                                      adapter::LoggerPtr logger, const std::string& tag,
                                                      option::URLTestOutboundOptions options);

}  // namespace quorlane::group
