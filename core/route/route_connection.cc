// Routing of streams and packet flows: detour, legacy refusals, rule walk,
// action, replay of held data, trackers, hand-over.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string_view>

#include <fmt/format.h>

#include "core/adapter/connection_handler.h"
#include "core/adapter/inbound_context_helpers.h"
#include "core/common/context_asio.h"
#include "core/common/network/errors.h"
#include "core/common/service/registry.h"
#include "core/dns/hijack.h"
#include "core/route/route_legacy.h"
#include "core/route/router.h"

namespace quorlane::route {
namespace {

using network::Task;

bool HasNetwork(const adapter::Outbound& outbound, std::string_view network) {
  for (const auto& name : outbound.Network())
    if (name == network) return true;
  return false;
}

// Runs a routing coroutine detached on `executor`; a fault inside it is
// reported through `on_fault` so the connection still ends once.
template <typename F>
void Spawn(network::Executor executor, Task<void> task, F on_fault) {
  boost::asio::co_spawn(std::move(executor), std::move(task), [on_fault](std::exception_ptr fault) mutable {
    if (!fault) return;
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      on_fault(Error::New(std::string("routing fault: ") + e.what()));
    } catch (...) {
      on_fault(Error::New("routing fault"));
    }
  });
}

}  // namespace

// Everything before the hand-over: detour, refusals, the rule walk and
// the outbound. A detoured flow has been handed on when `detoured` is set.
Task<Router::Decision> Router::Decide(const Context& ctx, adapter::InboundContext& metadata, network::Conn* conn,
                                      network::PacketConn* packet_conn) {
  const bool stream = conn != nullptr;
  Decision out;
  const char* const kind = stream ? "TCP" : "UDP";
  auto inbounds = inbound_.lock();
  auto outbounds = outbound_.lock();
  out.connection = connection_.lock();
  if (!outbounds || !out.connection) co_return Decision::Fail(ErrClosed());
  if (!metadata.inbound_detour.empty()) {
    const std::string tag = metadata.inbound_detour;
    if (tag == metadata.last_inbound) co_return Decision::Fail("routing loop on detour: " + tag);
    out.detour = inbounds ? inbounds->Get(tag) : nullptr;
    if (!out.detour) co_return Decision::Fail("inbound detour not found: " + tag);
    const bool injectable = stream ? dynamic_cast<adapter::TCPInjectableInbound*>(out.detour.get()) != nullptr
                                   : dynamic_cast<adapter::UDPInjectableInbound*>(out.detour.get()) != nullptr;
    if (!injectable) co_return Decision::Fail(fmt::format("inbound detour is not {} injectable: {}", kind, tag));
    metadata.last_inbound = metadata.inbound;
    metadata.inbound = tag;
    metadata.inbound_detour.clear();
    co_return out;
  }
  metadata.network = stream ? "tcp" : "udp";
  if (stream && metadata.destination.IsFqdn())
    if (const char* refusal = LegacyDestinationRefusal(metadata.destination.Fqdn())) co_return Decision::Fail(refusal);

  Match match = co_await MatchRule(ctx, metadata, false, false, conn, packet_conn);
  out.held = std::move(match.held);
  out.held_packets = std::move(match.held_packets);
  if (match.fatal) {
    out.err = match.fatal;
    co_return out;
  }
  out.rule = match.rule;
  const std::string network = metadata.network;
  if (out.rule) {
    adapter::RuleActionPtr action = out.rule->Action();
    std::string tag;
    switch (action->Kind()) {
      case adapter::RuleActionKind::kHijackDNS:
        out.dns_router = service::FromContext<adapter::DNSRouter>(ctx_);
        if (!out.dns_router) co_return Decision::Fail("missing DNS router");
        co_return out;
      case adapter::RuleActionKind::kReject: {
        auto& reject = static_cast<adapter::RuleActionReject&>(*action);
        if (reject.method == "reply")
          co_return Decision::Fail(fmt::format("reject method `reply` is not supported for {} connections", kind));
        co_return Decision::Fail(reject.RejectError(&ctx));
      }
      case adapter::RuleActionKind::kRoute:
        tag = static_cast<const adapter::RuleActionRoute&>(*action).outbound;
        break;
      case adapter::RuleActionKind::kBypass:
        tag = static_cast<const adapter::RuleActionBypass&>(*action).outbound;
        break;
      default:
        co_return Decision::Fail("unexpected rule action: " + action->Type());
    }
    out.outbound = outbounds->Outbound(tag);
    if (!out.outbound) co_return Decision::Fail("outbound not found: " + tag);
    if (!HasNetwork(*out.outbound, network))
      co_return Decision::Fail(fmt::format("{} is not supported by outbound: {}", kind, out.outbound->Tag()));
  } else {
    out.outbound = outbounds->Default();
    if (!out.outbound) co_return Decision::Fail("missing default outbound");
    if (!HasNetwork(*out.outbound, network))
      co_return Decision::Fail(fmt::format("{} is not supported by {}outbound: {}", kind, stream ? "default " : "",
                                        out.outbound->Tag()));
  }
  co_return out;
}

Task<Error> Router::RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                adapter::CloseHandlerFunc on_close, Task<void>& hand_over) {
  Decision decision = co_await Decide(ctx, metadata, conn.get(), nullptr);
  if (!decision.held.empty())
    conn = std::make_shared<network::ReplayConn>(std::move(conn), std::move(decision.held));
  if (decision.err) co_return decision.err;
  if (decision.detour) {
    dynamic_cast<adapter::TCPInjectableInbound&>(*decision.detour)
        .NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    co_return Error();
  }
  if (decision.dns_router) {
    hand_over = [](Context ctx, std::shared_ptr<adapter::DNSRouter> dns, network::ConnPtr conn,
                   adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close,
                   log::ContextLoggerPtr logger) -> Task<void> {
      Error err = co_await dns::HijackDNSStream(ctx, dns, conn, std::move(metadata), logger);
      (void)conn->Close();
      if (on_close) on_close(err);
      if (err) logger->ErrorContext(ctx, err);
    }(std::move(ctx), std::move(decision.dns_router), std::move(conn), std::move(metadata), std::move(on_close), logger_);
    co_return Error();
  }
  for (const auto& tracker : trackers_)
    conn = tracker->RoutedConnection(ctx, conn, metadata, decision.rule, decision.outbound);
  if (auto* handler = dynamic_cast<adapter::ConnectionHandlerEx*>(decision.outbound.get()))
    handler->NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  else
    hand_over = decision.connection->NewConnection(std::move(ctx), std::move(decision.outbound), std::move(conn),
                                           std::move(metadata), std::move(on_close));
  co_return Error();
}

Task<Error> Router::RoutePacket(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                adapter::CloseHandlerFunc on_close, Task<void>& hand_over) {
  Decision decision = co_await Decide(ctx, metadata, nullptr, conn.get());
  if (!decision.held_packets.empty())
    conn = std::make_shared<network::ReplayPacketConn>(std::move(conn), std::move(decision.held_packets));
  if (decision.err) co_return decision.err;
  if (decision.detour) {
    dynamic_cast<adapter::UDPInjectableInbound&>(*decision.detour)
        .NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    co_return Error();
  }
  if (decision.dns_router) {
    // Datagrams read while sniffing are already replayed by `conn`.
    hand_over = [](Context ctx, std::shared_ptr<adapter::DNSRouter> dns, network::PacketConnPtr conn,
                   adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close,
                   log::ContextLoggerPtr logger) -> Task<void> {
      Error err = co_await dns::HijackDNSPacket(ctx, dns, conn, {}, std::move(metadata), logger);
      if (on_close) on_close(err);
      if (err) logger->ErrorContext(ctx, err);
    }(std::move(ctx), std::move(decision.dns_router), std::move(conn), std::move(metadata), std::move(on_close), logger_);
    co_return Error();
  }
  for (const auto& tracker : trackers_)
    conn = tracker->RoutedPacketConnection(ctx, conn, metadata, decision.rule, decision.outbound);
  if (auto* handler = dynamic_cast<adapter::PacketConnectionHandlerEx*>(decision.outbound.get()))
    handler->NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  else
    hand_over = decision.connection->NewPacketConnection(std::move(ctx), std::move(decision.outbound), std::move(conn),
                                                 std::move(metadata), std::move(on_close));
  co_return Error();
}

void Router::LogFailure(const Context& ctx, const Error& err) {
  if (network::IsClosedOrCanceled(err) || adapter::IsRejected(err))
    logger_->DebugContext(ctx, "connection closed: ", err);
  else
    logger_->ErrorContext(ctx, err);
}

template <typename C>
Task<void> Router::Fail(Context ctx, std::shared_ptr<C> conn, Error err, adapter::CloseHandlerFunc on_close) {
  if (Error close_err = co_await network::CloseOnHandshakeFailure(*conn, err)) err = Join({err, close_err});
  if (on_close) on_close(err);
  LogFailure(ctx, err);
}

void Router::RouteConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) {
  auto executor = conn->GetExecutor();
  auto task = [](std::shared_ptr<Router> self, Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                 adapter::CloseHandlerFunc on_close) -> Task<void> {
    Task<void> hand_over;
    Error err = co_await self->RouteStream(ctx, conn, std::move(metadata), on_close, hand_over);
    if (err)
      co_await self->Fail(std::move(ctx), std::move(conn), std::move(err), std::move(on_close));
    else if (hand_over.valid())
      co_await std::move(hand_over);
  };
  Spawn(std::move(executor), task(shared_from_this(), ctx, conn, std::move(metadata), on_close),
        [conn, on_close](Error err) {
          (void)conn->Close();
          if (on_close) on_close(err);
        });
}

void Router::RoutePacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                     adapter::CloseHandlerFunc on_close) {
  auto executor = conn->GetExecutor();
  auto task = [](std::shared_ptr<Router> self, Context ctx, network::PacketConnPtr conn,
                 adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close) -> Task<void> {
    Task<void> hand_over;
    Error err = co_await self->RoutePacket(ctx, conn, std::move(metadata), on_close, hand_over);
    if (err)
      co_await self->Fail(std::move(ctx), std::move(conn), std::move(err), std::move(on_close));
    else if (hand_over.valid())
      co_await std::move(hand_over);
  };
  Spawn(std::move(executor), task(shared_from_this(), ctx, conn, std::move(metadata), on_close),
        [conn, on_close](Error err) {
          (void)conn->Close();
          if (on_close) on_close(err);
        });
}

namespace {

// A one-shot end signal for the blocking forms: a context that the close
// callback cancels, so a second call does nothing.
struct DoneSignal {
  Context ctx;
  Context::CancelFunc raise;
};

DoneSignal NewDoneSignal(const Context& parent) {
  auto [ctx, cancel] = parent.WithCancel();
  return {ctx, cancel};
}

// Runs the connection manager's hand-over, if any, then waits for the end.
Task<void> WaitHandedOver(Task<void> hand_over, Context done) {
  if (hand_over.valid()) co_await std::move(hand_over);
  co_await WaitDone(std::move(done));
}

}  // namespace

Task<Error> Router::RouteConnection(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  DoneSignal done = NewDoneSignal(ctx_);
  Task<void> hand_over;
  adapter::CloseHandlerFunc on_close = [raise = done.raise](Error) { raise(); };
  Error err = co_await RouteStream(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close),
                                   hand_over);
  if (err) co_return err;
  co_await WaitHandedOver(std::move(hand_over), done.ctx);
  co_return Error();
}

Task<Error> Router::RoutePacketConnection(Context ctx, network::PacketConnPtr conn,
                                          adapter::InboundContext metadata) {
  DoneSignal done = NewDoneSignal(ctx_);
  Task<void> hand_over;
  adapter::CloseHandlerFunc on_close = [raise = done.raise](Error) { raise(); };
  Error err = co_await RoutePacket(ctx, conn, std::move(metadata), std::move(on_close), hand_over);
  Task<void> rest = err ? Fail(std::move(ctx), std::move(conn), std::move(err), nullptr)
                        : WaitHandedOver(std::move(hand_over), done.ctx);
  co_await std::move(rest);
  co_return Error();
}

}  // namespace quorlane::route
