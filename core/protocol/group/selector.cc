/*
 * Offers several outbounds as one and sends new traffic to the member currently selected. Start
 * resolves the tags into members and picks the first selection, and SelectOutbound changes it
 * later, stores it and interrupts the connections of the previous choice. The selection is an
 * atomic index into a list that is filled before the index is published, so dials read it without
 * a lock. Dialed connections are registered in the interrupt group, while routed flows go through
 * HandOver.
 */
#include "core/protocol/group/selector.h"

#include "core/adapter/cache_file.h"
#include "core/common/service/registry.h"
#include "core/common/log/logger.h"

namespace quorlane::group {
namespace {

const Error& ErrNotStarted() {
  // Allocated once and not destroyed, so the reference stays valid even while static objects are
  // torn down at exit.
  static const Error& err = *new Error(Error::New("missing selected outbound"));
  return err;
}

}  // namespace

// The base class is initialised before the members, so it reads options.outbounds before tags_
// takes the list over.
Selector::Selector(const Context& ctx, adapter::LoggerPtr logger, std::string tag,
                   option::SelectorOutboundOptions options)
    : OutboundAdapter("selector", std::move(tag), {}, options.outbounds),
      ctx_(ctx),
      logger_(std::move(logger)),
      outbound_(service::FromContext<adapter::OutboundManager>(ctx)),
      connection_(service::FromContext<adapter::ConnectionManager>(ctx)),
      tags_(std::move(options.outbounds)),
      default_tag_(std::move(options.default_)),
      interrupt_external_connections_(options.interrupt_exist_connections) {
  DeclareSinks({this, this});
  DeclareDirectRoute(this);
}

adapter::OutboundPtr Selector::Current() const {
  // The acquire load pairs with the release store in Start: whoever sees an index other than kNone
  // also sees outbounds_ filled.
  size_t index = selected_.load(std::memory_order_acquire);
  return index == kNone ? nullptr : outbounds_[index];
}

size_t Selector::IndexOf(const std::string& tag) const {
  // The position is also valid in outbounds_, which Start fills in the order of tags_. With a
  // duplicate tag the first one wins.
  for (size_t i = 0; i < tags_.size(); ++i)
    if (tags_[i] == tag) return i;
  return kNone;
}

std::vector<std::string> Selector::Network() const {
  if (auto current = Current()) return current->Network();
  // Before a member is selected the group reports TCP and UDP; afterwards the answer follows the
  // selected member and can change with it.
  return {"tcp", "udp"};
}

bool Selector::HasNetwork(constant::Network network) const {
  if (auto current = Current()) return current->HasNetwork(network);
  return network == constant::Network::kTCP || network == constant::Network::kUDP;
}

std::string Selector::Now() const {
  if (auto current = Current()) return current->Tag();
  // Needs at least one tag, which NewSelector ensures by rejecting an empty list.
  return tags_.front();
}

Error Selector::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  auto manager = outbound_.lock();
  if (!manager) return Error::New("missing outbound manager");
  // Collected in a local list, so a tag that is not found leaves outbounds_ unchanged.
  std::vector<adapter::OutboundPtr> members;
  for (size_t i = 0; i < tags_.size(); ++i) {
    auto member = manager->Outbound(tags_[i]);
    if (!member) return Error::New("outbound " + std::to_string(i) + " not found: " + tags_[i]);
    members.push_back(std::move(member));
  }
  outbounds_ = std::move(members);

  size_t chosen = kNone;
  if (!Tag().empty())
    if (auto cache_file = service::FromContext<adapter::CacheFile>(ctx_)) {
      std::string stored = cache_file->LoadSelected(Tag());
      // A stored tag that is no longer a member yields kNone and falls through to the default.
      // With members a, b, c and default b, stored "c" gives 2, stored "x" gives 1, and without a
      // default "x" gives 0.
      if (!stored.empty()) chosen = IndexOf(stored);
    }
  if (chosen == kNone && !default_tag_.empty()) {
    chosen = IndexOf(default_tag_);
    // Reached just when no stored choice applied, so a wrong default goes unreported while a
    // stored one is valid.
    if (chosen == kNone) return Error::New("default outbound not found: " + default_tag_);
  }
  if (chosen == kNone) chosen = 0;
  // Stored after outbounds_ is complete, as Current indexes the list without further checks.
  selected_.store(chosen, std::memory_order_release);
  started_.store(true, std::memory_order_release);
  return {};
}

bool Selector::SelectOutbound(const std::string& tag) {
  if (!started_.load(std::memory_order_acquire)) return false;
  size_t index = IndexOf(tag);
  if (index == kNone) return false;
  // The exchange switches and compares in one step. Selecting the current member again succeeds
  // without writing the cache or interrupting connections.
  if (selected_.exchange(index, std::memory_order_acq_rel) == index) return true;
  if (!Tag().empty())
    if (auto cache_file = service::FromContext<adapter::CacheFile>(ctx_))
      if (quorlane::Error err = cache_file->StoreSelected(Tag(), tag)) logger_->Error("store selected: ", err);
  // Comes after the switch, so a connection retried because of the interrupt already dials through
  // the new member. External connections are included as the option says.
  interrupt_group_->Interrupt(interrupt_external_connections_);
  return true;
}

network::Task<Result<network::ConnPtr>> Selector::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  auto current = Current();
  if (!current) co_return ErrNotStarted();
  // The local current keeps the member alive across the wait, even if the selection changes
  // meanwhile. ctx is passed without a move because the line after the error check reads it again.
  auto conn = co_await current->DialContext(ctx, std::move(network), std::move(destination));
  if (!conn) co_return conn.error();
  co_return interrupt_group_->NewConn(std::move(conn).value(), interrupt::IsExternalConnectionFromContext(ctx));
}

network::Task<Result<network::PacketConnPtr>> Selector::ListenPacket(Context ctx, network::Socksaddr destination) {
  auto current = Current();
  if (!current) co_return ErrNotStarted();
  auto conn = co_await current->ListenPacket(ctx, std::move(destination));
  if (!conn) co_return conn.error();
  co_return interrupt_group_->NewPacketConn(std::move(conn).value(), interrupt::IsExternalConnectionFromContext(ctx));
}

HandOverTarget Selector::Target() {
  auto current = Current();
  // Member and dialer are the same object, and the dialer's reference keeps the raw member pointer
  // valid. With nothing selected both are null, and HandOver closes the connection and returns the
  // "missing selected outbound" error.
  return HandOverTarget{current.get(), current, connection_, ErrNotStarted()};
}

network::Task<Error> Selector::NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  return HandOver(Target(), std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> Selector::NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                             adapter::InboundContext metadata) {
  return HandOver(Target(), std::move(ctx), std::move(conn), std::move(metadata));
}

// The flows handed over run in their callers' tasks, which their inbounds
// end.
Error Selector::Close() { return {}; }

Result<std::shared_ptr<adapter::Outbound>> NewSelector(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::SelectorOutboundOptions options) {
  // Now and the fallback to index 0 in Start both rely on there being a first member.
  if (options.outbounds.empty()) return Error::New("missing tags");
  return std::shared_ptr<adapter::Outbound>(
      std::make_shared<Selector>(ctx, std::move(logger), tag, std::move(options)));
}

Result<adapter::DirectRouteDestinationPtr> Selector::NewDirectRouteConnection(
    const adapter::InboundContext& metadata, std::shared_ptr<adapter::DirectRouteContext> route_context,
    std::chrono::nanoseconds timeout) {
  auto current = Current();
  if (!current) return Error::New("missing supported outbound");
  return MemberDirectRoute(current, metadata, std::move(route_context), timeout);
}

}  // namespace quorlane::group
