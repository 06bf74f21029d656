// Routing of streams and packet flows: detour, legacy refusals, rule walk,
// action, replay of held data, trackers, hand-over. One routine serves
// both kinds; the few steps that differ are the overloads below.
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/network/conn_memory.h"
#include "core/common/network/errors.h"
#include "core/common/service/registry.h"
#include "core/dns/hijack.h"
#include "core/route/route_legacy.h"
#include "core/route/router.h"

namespace quorlane::route {
namespace {

using network::Conn;
using network::ConnPtr;
using network::PacketConn;
using network::PacketConnPtr;
using network::Task;

// What differs between a stream and a packet flow.
adapter::StreamSink* SinkFor(const adapter::FlowSinks& sinks, const ConnPtr&) { return sinks.stream; }
adapter::PacketSink* SinkFor(const adapter::FlowSinks& sinks, const PacketConnPtr&) { return sinks.packet; }

// The record is taken by reference and moved once, into the callee.
void Give(adapter::StreamSink& sink, Context ctx, ConnPtr conn, adapter::InboundContext&& metadata,
          adapter::CloseHandlerFunc on_close) {
  sink.NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}
void Give(adapter::PacketSink& sink, Context ctx, PacketConnPtr conn, adapter::InboundContext&& metadata,
          adapter::CloseHandlerFunc on_close) {
  sink.NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Replay(ConnPtr& conn, std::vector<network::Buffer>& held, std::vector<network::HeldPacket>&) {
  if (!held.empty()) conn = std::make_shared<network::ReplayConn>(std::move(conn), std::move(held));
}
void Replay(PacketConnPtr& conn, std::vector<network::Buffer>&, std::vector<network::HeldPacket>& held) {
  if (!held.empty()) conn = std::make_shared<network::ReplayPacketConn>(std::move(conn), std::move(held));
}

ConnPtr Track(adapter::ConnectionTracker& tracker, const Context& ctx, ConnPtr conn,
              const std::shared_ptr<adapter::InboundContext>& metadata, const adapter::RulePtr& rule,
              const adapter::OutboundPtr& outbound) {
  return tracker.RoutedConnection(ctx, std::move(conn), metadata, rule, outbound);
}
PacketConnPtr Track(adapter::ConnectionTracker& tracker, const Context& ctx, PacketConnPtr conn,
                    const std::shared_ptr<adapter::InboundContext>& metadata, const adapter::RulePtr& rule,
                    const adapter::OutboundPtr& outbound) {
  return tracker.RoutedPacketConnection(ctx, std::move(conn), metadata, rule, outbound);
}

Task<void> Relay(adapter::ConnectionManager& manager, Context ctx, adapter::OutboundPtr outbound, ConnPtr conn,
                 adapter::InboundContext&& metadata, adapter::CloseHandlerFunc on_close) {
  return manager.NewConnection(std::move(ctx), std::move(outbound), std::move(conn), std::move(metadata),
                               std::move(on_close));
}
Task<void> Relay(adapter::ConnectionManager& manager, Context ctx, adapter::OutboundPtr outbound, PacketConnPtr conn,
                 adapter::InboundContext&& metadata, adapter::CloseHandlerFunc on_close) {
  return manager.NewPacketConnection(std::move(ctx), std::move(outbound), std::move(conn), std::move(metadata),
                                     std::move(on_close));
}
Task<void> Relay(adapter::ConnectionManager& manager, Context ctx, adapter::OutboundPtr outbound, ConnPtr conn,
                 std::shared_ptr<adapter::InboundContext> metadata, adapter::CloseHandlerFunc on_close) {
  return manager.NewSharedConnection(std::move(ctx), std::move(outbound), std::move(conn), std::move(metadata),
                                     std::move(on_close));
}
Task<void> Relay(adapter::ConnectionManager& manager, Context ctx, adapter::OutboundPtr outbound, PacketConnPtr conn,
                 std::shared_ptr<adapter::InboundContext> metadata, adapter::CloseHandlerFunc on_close) {
  return manager.NewSharedPacketConnection(std::move(ctx), std::move(outbound), std::move(conn), std::move(metadata),
                                           std::move(on_close));
}

Task<void> Hijack(Context ctx, std::shared_ptr<adapter::DNSRouter> dns, ConnPtr conn, adapter::InboundContext metadata,
                  adapter::CloseHandlerFunc on_close, log::ContextLoggerPtr logger) {
  Error err = co_await dns::HijackDNSStream(ctx, dns, conn, std::move(metadata), logger);
  (void)conn->Close();
  if (on_close) on_close(err);
  if (err) logger->ErrorContext(ctx, err);
}
// Datagrams read while sniffing are already replayed by `conn`.
Task<void> Hijack(Context ctx, std::shared_ptr<adapter::DNSRouter> dns, PacketConnPtr conn,
                  adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close, log::ContextLoggerPtr logger) {
  Error err = co_await dns::HijackDNSPacket(ctx, dns, conn, {}, std::move(metadata), logger);
  if (on_close) on_close(err);
  if (err) logger->ErrorContext(ctx, err);
}

// The close of a refused flow without a client to answer: a stream is
// reset where it can be, so the client sees the refusal at once.
Error CloseRefused(Conn& conn) {
  network::ResetWhenClosed(conn);
  return conn.Close();
}
Error CloseRefused(PacketConn& conn) { return conn.Close(); }

// The client's failure reply and the close, after the callback has run.
template <typename C>
Task<void> ReportRefusal(std::shared_ptr<C> conn, Error err) {
  (void)co_await network::CloseOnHandshakeFailure(*conn, std::move(err));
}

// A fault inside the routing closes the flow and is reported through
// `on_close`, so the flow still ends once.
template <typename C>
void ReportFault(std::exception_ptr fault, C& conn, const adapter::CloseHandlerFunc& on_close) {
  Error err;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    err = Error::New(std::string("routing fault: ") + e.what());
  } catch (...) {
    err = Error::New("routing fault");
  }
  (void)conn.Close();
  if (on_close) on_close(err);
}

// Runs `task`, reporting a fault as above.
template <typename C>
Task<void> Guarded(Task<void> task, std::shared_ptr<C> conn, adapter::CloseHandlerFunc on_close) {
  std::exception_ptr fault;
  try {
    co_await std::move(task);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) ReportFault(fault, *conn, on_close);
}

}  // namespace

void Router::Begin(const Context& ctx, adapter::InboundContext& metadata, bool stream, bool can_read, Decision& d) {
  const char* const kind = stream ? "TCP" : "UDP";
  auto outbounds = outbound_.lock();
  d.connection = connection_.lock();
  if (!outbounds || !d.connection) return d.Fail(ErrClosed());
  if (!metadata.Identity().inbound_detour.empty()) {
    const std::string tag = metadata.Identity().inbound_detour;
    if (tag == metadata.Identity().last_inbound) return d.Fail("routing loop on detour: " + tag);
    auto inbounds = inbound_.lock();
    d.detour_inbound = inbounds ? inbounds->Get(tag) : nullptr;
    if (!d.detour_inbound) return d.Fail("inbound detour not found: " + tag);
    const adapter::FlowSinks& sinks = d.detour_inbound->Sinks();
    if (stream ? !sinks.stream : !sinks.packet)
      return d.Fail(fmt::format("inbound detour is not {} injectable: {}", kind, tag));
    d.detour = sinks;
    adapter::FlowIdentity& identity = metadata.EditIdentity();
    identity.last_inbound = identity.inbound;
    identity.inbound = tag;
    identity.inbound_detour.clear();
    d.decided = true;
    return;
  }
  const constant::Network network = stream ? constant::Network::kTCP : constant::Network::kUDP;
  if (metadata.Identity().network != network) metadata.EditIdentity().network = network;
  if (stream && metadata.destination.IsFqdn())
    if (const char* refusal = LegacyDestinationRefusal(metadata.destination.Fqdn())) return d.Fail(refusal);
  if (Error err = PrepareMetadata(ctx, metadata)) return d.Fail(std::move(err));
  WalkRules(ctx, metadata, false, false, can_read, d.match);
  if (d.match.done) Conclude(ctx, metadata, stream, d);
}

void Router::Conclude(const Context& ctx, adapter::InboundContext& metadata, bool stream, Decision& d) {
  d.decided = true;
  if (d.match.fatal) return d.Fail(std::move(d.match.fatal));
  const char* const kind = stream ? "TCP" : "UDP";
  auto outbounds = outbound_.lock();
  if (!outbounds) return d.Fail(ErrClosed());
  const constant::Network network = metadata.Identity().network;
  if (const adapter::RulePtr& rule = d.match.rule) {
    adapter::RuleActionPtr action = rule->Action();
    std::string tag;
    switch (action->Kind()) {
      case adapter::RuleActionKind::kHijackDNS:
        d.dns_router = service::FromContext<adapter::DNSRouter>(ctx_);
        if (!d.dns_router) return d.Fail("missing DNS router");
        return;
      case adapter::RuleActionKind::kReject: {
        auto& reject = static_cast<adapter::RuleActionReject&>(*action);
        if (reject.method == adapter::RejectMethod::kReply)
          return d.Fail(fmt::format("reject method `reply` is not supported for {} connections", kind));
        return d.Fail(reject.RejectError(&ctx));
      }
      case adapter::RuleActionKind::kRoute:
        tag = static_cast<const adapter::RuleActionRoute&>(*action).outbound;
        break;
      case adapter::RuleActionKind::kBypass:
        tag = static_cast<const adapter::RuleActionBypass&>(*action).outbound;
        break;
      default:
        return d.Fail("unexpected rule action: " + action->Type());
    }
    d.outbound = outbounds->Outbound(tag);
    if (!d.outbound) return d.Fail("outbound not found: " + tag);
    if (!d.outbound->HasNetwork(network))
      return d.Fail(fmt::format("{} is not supported by outbound: {}", kind, d.outbound->Tag()));
    return;
  }
  d.outbound = outbounds->Default();
  if (!d.outbound) return d.Fail("missing default outbound");
  if (!d.outbound->HasNetwork(network))
    return d.Fail(
        fmt::format("{} is not supported by {}outbound: {}", kind, stream ? "default " : "", d.outbound->Tag()));
}

template <typename C>
Task<void> Router::Finish(Context ctx, std::shared_ptr<C> conn, adapter::InboundContext&& metadata,
                          adapter::CloseHandlerFunc on_close, Decision d) {
  Replay(conn, d.match.held, d.match.held_packets);
  if (d.err) {
    Error err = std::move(d.err);
    const bool reply = network::FindReporter(*conn) != nullptr;
    if (!reply)
      if (Error close_err = CloseRefused(*conn)) err = Join({err, close_err});
    if (on_close) on_close(err);
    LogFailure(ctx, err);
    if (reply) return ReportRefusal(std::move(conn), std::move(err));
    return {};
  }
  if (auto* sink = SinkFor(d.detour, conn)) {
    Give(*sink, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    return {};
  }
  if (d.dns_router)
    return Hijack(std::move(ctx), std::move(d.dns_router), std::move(conn), std::move(metadata), std::move(on_close),
                  logger_);
  if (trackers_.empty()) {
    if (auto* sink = SinkFor(d.outbound->Sinks(), conn)) {
      Give(*sink, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
      return {};
    }
    return Relay(*d.connection, std::move(ctx), std::move(d.outbound), std::move(conn), std::move(metadata),
                 std::move(on_close));
  }
  // One record for the trackers and the relay, with the connection's other
  // records off the general heap: an open connection holds it once.
  auto record = std::allocate_shared<adapter::InboundContext>(network::ConnAllocator<adapter::InboundContext>{},
                                                              std::move(metadata));
  for (const auto& tracker : trackers_) conn = Track(*tracker, ctx, std::move(conn), record, d.match.rule, d.outbound);
  if (auto* sink = SinkFor(d.outbound->Sinks(), conn)) {
    Give(*sink, std::move(ctx), std::move(conn), adapter::InboundContext(*record), std::move(on_close));
    return {};
  }
  return Relay(*d.connection, std::move(ctx), std::move(d.outbound), std::move(conn), std::move(record),
               std::move(on_close));
}

template <typename C>
Task<void> Router::RouteWaiting(std::shared_ptr<Router> self, Context ctx, std::shared_ptr<C> conn,
                                adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close, Decision d) {
  constexpr bool kStream = std::is_same_v<C, Conn>;
  Conn* stream = nullptr;
  PacketConn* packets = nullptr;
  if constexpr (kStream)
    stream = conn.get();
  else
    packets = conn.get();
  while (!d.match.done) {
    co_await self->AwaitAction(ctx, metadata, stream, packets, d.match);
    if (!d.match.done) self->WalkRules(ctx, metadata, false, false, true, d.match);
  }
  self->Conclude(ctx, metadata, kStream, d);
  Task<void> rest =
      self->Finish(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close), std::move(d));
  if (rest.valid()) co_await std::move(rest);
}

template <typename C>
void Router::Route(Context ctx, std::shared_ptr<C> conn, adapter::InboundContext&& metadata,
                   adapter::CloseHandlerFunc on_close) {
  Decision d;
  Begin(ctx, metadata, std::is_same_v<C, Conn>, true, d);
  auto executor = conn->GetExecutor();
  Task<void> rest;
  if (d.decided) {
    // Copies for a fault of the task, which takes the originals.
    auto fault_conn = conn;
    auto fault_on_close = on_close;
    rest = Finish(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close), std::move(d));
    if (rest.valid()) SpawnRouting(executor, std::move(rest), std::move(fault_conn), std::move(fault_on_close));
    return;
  }
  rest = RouteWaiting(shared_from_this(), std::move(ctx), conn, std::move(metadata), on_close, std::move(d));
  SpawnRouting(executor, std::move(rest), std::move(conn), std::move(on_close));
}

template <typename C>
void Router::SpawnRouting(const network::Executor& executor, Task<void> task, std::shared_ptr<C> conn,
                          adapter::CloseHandlerFunc on_close) {
  std::shared_ptr<C> stop = conn;
  tasks_.Spawn(executor, Guarded(std::move(task), std::move(conn), std::move(on_close)),
               [stop = std::move(stop)] { (void)stop->Close(); });
}

template <typename C>
Task<void> Router::RouteInSession(Context ctx, std::shared_ptr<C> conn, adapter::InboundContext metadata,
                                  adapter::CloseHandlerFunc on_close) {
  // Copies for a fault of the routing, which takes the originals.
  auto fault_conn = conn;
  auto fault_on_close = on_close;
  std::exception_ptr fault;
  try {
    Decision d;
    Begin(ctx, metadata, std::is_same_v<C, Conn>, true, d);
    Task<void> rest =
        d.decided ? Finish(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close), std::move(d))
                  : RouteWaiting(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata),
                                 std::move(on_close), std::move(d));
    if (rest.valid()) co_await std::move(rest);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) ReportFault(fault, *fault_conn, fault_on_close);
}

Task<void> Router::RouteStream(Context ctx, ConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) {
  return RouteInSession(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

Task<void> Router::RoutePacket(Context ctx, PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) {
  return RouteInSession(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Router::LogFailure(const Context& ctx, const Error& err) {
  if (network::IsClosedOrCanceled(err) || adapter::IsRejected(err))
    logger_->DebugContext(ctx, "connection closed: ", err);
  else
    logger_->ErrorContext(ctx, err);
}

void Router::RouteConnectionEx(Context ctx, ConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) {
  Route(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Router::RoutePacketConnectionEx(Context ctx, PacketConnPtr conn, adapter::InboundContext metadata,
                                     adapter::CloseHandlerFunc on_close) {
  Route(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace quorlane::route
