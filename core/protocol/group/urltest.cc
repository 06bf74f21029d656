/*
 * Presents a list of member outbounds as one outbound and leaves testing and choosing to an
 * engine. Start turns the configured tags into members and builds the engine from them. Each dial
 * then asks Member for the engine's choice, dials through it and registers the connection with the
 * engine's interrupt group, so that a later change of choice can close it. Routed flows go through
 * HandOver, which gets the group itself as a shared pointer. Until Start has succeeded there is no
 * engine: dials fail and the queries return empty results.
 */
#include "core/protocol/group/urltest.h"

#include "core/common/interrupt/group.h"
#include "core/common/service/registry.h"
#include "core/common/log/logger.h"
#include "core/protocol/group/hand_over.h"

namespace quorlane::group {

// The base gets its copy of the tags before `tags_` takes the list over, because bases are
// initialised before members. The engine options are filled by position, so their order must match
// the fields of URLTestGroupOptions.
URLTestOutbound::URLTestOutbound(const Context& ctx, adapter::LoggerPtr logger, std::string tag,
                 option::URLTestOutboundOptions options)
    : OutboundAdapter("urltest", std::move(tag), {"tcp", "udp"}, options.outbounds),
      ctx_(ctx),
      logger_(std::move(logger)),
      outbound_(service::FromContext<adapter::OutboundManager>(ctx)),
      connection_(service::FromContext<adapter::ConnectionManager>(ctx)),
      tags_(std::move(options.outbounds)),
      options_{std::move(options.url), options.interval.value, options.idle_timeout.value, options.tolerance,
               options.interrupt_exist_connections} {
  DeclareSinks({this, this});
  DeclareDirectRoute(this);
}

// Reads only stored choices. Before the first test run has ended it returns an empty string, even
// though dials may already go through the member that Select proposes.
std::string URLTestOutbound::Now() const {
  if (!group_) return "";
  for (const char* network : {"tcp", "udp"})
    if (size_t index = group_->Selected(network); index != group::URLTestGroup::kNone)
      return group_->Outbounds()[index]->Tag();
  return "";
}

Error URLTestOutbound::Start(adapter::StartStage stage) {
  // PostStart needs the engine made at kStart, so the order of the two stages matters; other
  // stages succeed without doing anything.
  if (stage == adapter::StartStage::kFinishStart) {
    if (group_) group_->PostStart();
    return {};
  }
  if (stage != adapter::StartStage::kStart) return {};
  auto manager = outbound_.lock();
  if (!manager) return Error::New("missing outbound manager");
  std::vector<adapter::OutboundPtr> members;
  for (size_t i = 0; i < tags_.size(); ++i) {
    auto member = manager->Outbound(tags_[i]);
    // The number counts from zero: a missing second tag is reported as "outbound 1". Returning
    // here leaves `group_` null.
    if (!member) return Error::New("outbound " + std::to_string(i) + " not found: " + tags_[i]);
    members.push_back(std::move(member));
  }
  auto engine = group::URLTestGroup::New(ctx_, logger_, outbound_, std::move(members), options_);
  if (!engine) return engine.error();
  group_ = std::move(engine).value();
  return {};
}

Error URLTestOutbound::Close() {
  // The engine is closed but kept, so dials still running can go on using `group_`.
  if (group_) group_->Close();
  return {};
}

network::Task<std::map<std::string, uint16_t>> URLTestOutbound::URLTest(bool force) {
  if (!group_) co_return std::map<std::string, uint16_t>{};
  co_return co_await group_->URLTest(force);
}

// Touch comes first, so even a request that finds no member counts as use. While no choice is
// stored, Select's pick serves this one request and is not saved.
Result<adapter::OutboundPtr> URLTestOutbound::Member(const std::string& family) {
  if (!group_) return Error::New("missing supported outbound");
  group_->Touch();
  size_t index = group_->Selected(family);
  if (index == group::URLTestGroup::kNone) index = group_->Select(family).index;
  if (index == group::URLTestGroup::kNone) return Error::New("missing supported outbound");
  return group_->Outbounds()[index];
}

network::Task<Result<network::ConnPtr>> URLTestOutbound::DialContext(Context ctx, std::string network,
                                                             network::Socksaddr destination) {
  // The engine knows only the exact names "tcp" and "udp", so the network is reduced to its family
  // for the choice, while the member still gets the name as given.
  std::string family;
  if (network::IsTCPNetwork(network))
    family = "tcp";
  else if (network::IsUDPNetwork(network))
    family = "udp";
  else
    co_return Error::New("unknown network: " + network);
  auto member = Member(family);
  if (!member) co_return member.error();
  auto conn = co_await (*member)->DialContext(ctx, std::move(network), std::move(destination));
  if (!conn) {
    logger_->ErrorContext(ctx, conn.error());
    // The dial is not tried again through another member; the caller gets the error.
    group_->Failed(**member);
    co_return conn.error();
  }
  co_return group_->Interrupts().NewConn(std::move(conn).value(), interrupt::IsExternalConnectionFromContext(ctx));
}

network::Task<Result<network::PacketConnPtr>> URLTestOutbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  auto member = Member("udp");
  if (!member) co_return member.error();
  auto conn = co_await (*member)->ListenPacket(ctx, std::move(destination));
  if (!conn) {
    logger_->ErrorContext(ctx, conn.error());
    group_->Failed(**member);
    co_return conn.error();
  }
  co_return group_->Interrupts().NewPacketConn(std::move(conn).value(),
                                               interrupt::IsExternalConnectionFromContext(ctx));
}

network::Task<Error> URLTestOutbound::NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  // shared_from_this needs the object to be owned by a shared_ptr, which NewURLTest sees to with
  // make_shared.
  return HandOver({nullptr, shared_from_this(), connection_, {}}, std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> URLTestOutbound::NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                                    adapter::InboundContext metadata) {
  return HandOver({nullptr, shared_from_this(), connection_, {}}, std::move(ctx), std::move(conn), std::move(metadata));
}

Result<std::shared_ptr<adapter::Outbound>> NewURLTest(const Context& ctx, adapter::RouterPtr,
                                                      adapter::LoggerPtr logger, const std::string& tag,
                                                      option::URLTestOutboundOptions options) {
  // Only an empty list is refused here; whether the tags exist is found out at start.
  if (options.outbounds.empty()) return Error::New("missing tags");
  return std::shared_ptr<adapter::Outbound>(std::make_shared<URLTestOutbound>(ctx, std::move(logger), tag, std::move(options)));
}

Result<adapter::DirectRouteDestinationPtr> URLTestOutbound::NewDirectRouteConnection(
    const adapter::InboundContext& metadata, std::shared_ptr<adapter::DirectRouteContext> route_context,
    std::chrono::nanoseconds timeout) {
  // A group with no member that carries TCP refuses the flow, whatever its UDP choice is.
  QL_ASSIGN_OR_RETURN(auto member, Member("tcp"));
  return MemberDirectRoute(member, metadata, std::move(route_context), timeout);
}

}  // namespace quorlane::group
