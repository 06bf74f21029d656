#include "core/protocol/group/selector.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/adapter/cache_file.h"
#include "core/common/service/registry.h"
#include "core/log/logger.h"

namespace quorlane::group {
namespace {

const Error& ErrNotStarted() {
  static const Error& err = *new Error(Error::New("missing selected outbound"));
  return err;
}

// The member's sink for this kind of flow, as its manager recorded it.
adapter::StreamSink* SinkFor(const adapter::Outbound& member, const network::ConnPtr&) { return member.Sinks().stream; }
adapter::PacketSink* SinkFor(const adapter::Outbound& member, const network::PacketConnPtr&) {
  return member.Sinks().packet;
}
void Pass(adapter::StreamSink& sink, Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
          adapter::CloseHandlerFunc on_close) {
  sink.NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}
void Pass(adapter::PacketSink& sink, Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
          adapter::CloseHandlerFunc on_close) {
  sink.NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}
// The relaying coroutine holds the manager for as long as it uses it.
network::Task<void> Relay(std::shared_ptr<adapter::ConnectionManager> manager, Context ctx, network::DialerPtr dialer,
                          network::ConnPtr conn, adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close) {
  co_await manager->NewConnection(std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata),
                                  std::move(on_close));
}
network::Task<void> Relay(std::shared_ptr<adapter::ConnectionManager> manager, Context ctx, network::DialerPtr dialer,
                          network::PacketConnPtr conn, adapter::InboundContext metadata,
                          adapter::CloseHandlerFunc on_close) {
  co_await manager->NewPacketConnection(std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata),
                                        std::move(on_close));
}

// Marks a routed flow external and hands it to `current` when that member
// takes such flows itself, else to the connection manager with `current`
// as the dialer.
template <typename ConnPtr>
void HandOver(adapter::OutboundPtr current, const std::shared_ptr<adapter::ConnectionManager>& connection, Context ctx,
              ConnPtr conn, adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close) {
  ctx = interrupt::ContextWithIsExternalConnection(ctx);
  if (auto* sink = current ? SinkFor(*current, conn) : nullptr)
    return Pass(*sink, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  if (!current || !connection) {
    (void)conn->Close();
    if (on_close) on_close(current ? Error::New("missing connection manager") : ErrNotStarted());
    return;
  }
  auto executor = conn->GetExecutor();
  boost::asio::co_spawn(
      executor,
      Relay(connection, std::move(ctx), std::move(current), std::move(conn), std::move(metadata), std::move(on_close)),
      boost::asio::detached);
}

}  // namespace

Selector::Selector(const Context& ctx, adapter::LoggerPtr logger, std::string tag,
                   option::SelectorOutboundOptions options)
    : OutboundAdapter("selector", std::move(tag), {}, options.outbounds),
      ctx_(ctx),
      logger_(std::move(logger)),
      outbound_(service::FromContext<adapter::OutboundManager>(ctx)),
      connection_(service::FromContext<adapter::ConnectionManager>(ctx)),
      tags_(std::move(options.outbounds)),
      default_tag_(std::move(options.default_)),
      interrupt_external_connections_(options.interrupt_exist_connections) {}

adapter::OutboundPtr Selector::Current() const {
  size_t index = selected_.load(std::memory_order_acquire);
  return index == kNone ? nullptr : outbounds_[index];
}

size_t Selector::IndexOf(const std::string& tag) const {
  for (size_t i = 0; i < tags_.size(); ++i)
    if (tags_[i] == tag) return i;
  return kNone;
}

std::vector<std::string> Selector::Network() const {
  if (auto current = Current()) return current->Network();
  return {"tcp", "udp"};
}

std::string Selector::Now() const {
  if (auto current = Current()) return current->Tag();
  return tags_.front();
}

Error Selector::Start() {
  auto manager = outbound_.lock();
  if (!manager) return Error::New("missing outbound manager");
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
      if (!stored.empty()) chosen = IndexOf(stored);
    }
  if (chosen == kNone && !default_tag_.empty()) {
    chosen = IndexOf(default_tag_);
    if (chosen == kNone) return Error::New("default outbound not found: " + default_tag_);
  }
  if (chosen == kNone) chosen = 0;
  selected_.store(chosen, std::memory_order_release);
  started_.store(true, std::memory_order_release);
  return {};
}

bool Selector::SelectOutbound(const std::string& tag) {
  if (!started_.load(std::memory_order_acquire)) return false;
  size_t index = IndexOf(tag);
  if (index == kNone) return false;
  if (selected_.exchange(index, std::memory_order_acq_rel) == index) return true;
  if (!Tag().empty())
    if (auto cache_file = service::FromContext<adapter::CacheFile>(ctx_))
      if (quorlane::Error err = cache_file->StoreSelected(Tag(), tag)) logger_->Error("store selected: ", err);
  interrupt_group_->Interrupt(interrupt_external_connections_);
  return true;
}

network::Task<Result<network::ConnPtr>> Selector::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  auto current = Current();
  if (!current) co_return ErrNotStarted();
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

void Selector::NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) {
  HandOver(Current(), connection_, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Selector::NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                     adapter::CloseHandlerFunc on_close) {
  HandOver(Current(), connection_, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

Result<std::shared_ptr<adapter::Outbound>> NewSelector(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::SelectorOutboundOptions options) {
  if (options.outbounds.empty()) return Error::New("missing tags");
  return std::shared_ptr<adapter::Outbound>(
      std::make_shared<Selector>(ctx, std::move(logger), tag, std::move(options)));
}

}  // namespace quorlane::group
