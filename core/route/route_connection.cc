// Routing of streams and packet flows: detour, legacy refusals, rule walk,
// action, replay of held data, trackers, hand-over. One routine serves
// both kinds; the few steps that differ are the overloads below.
#include <cstdio>
#include <cstdlib>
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
// The second parameter only selects the overload; its value is never read.
adapter::PacketSink* SinkFor(const adapter::FlowSinks& sinks, const PacketConnPtr&) { return sinks.packet; }

// A sink serves the flow as a step of the session.
Task<Error> Give(adapter::StreamSink& sink, Context ctx, ConnPtr conn, adapter::InboundContext&& metadata) {
  return sink.NewStream(std::move(ctx), std::move(conn), std::move(metadata));
}
Task<Error> Give(adapter::PacketSink& sink, Context ctx, PacketConnPtr conn, adapter::InboundContext&& metadata) {
  return sink.NewPacketFlow(std::move(ctx), std::move(conn), std::move(metadata));
}

// Both overloads take both held lists, so that Act can call them alike, and use the one of their
// own kind. With nothing held the connection stays unwrapped.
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

// A record passed as an rvalue is given away to the relay; the overloads taking a shared_ptr serve
// flows whose trackers were given the same record.
Task<Error> Relay(adapter::ConnectionManager& manager, Context ctx, adapter::OutboundPtr outbound, ConnPtr conn,
                  adapter::InboundContext&& metadata) {
  return manager.NewConnection(std::move(ctx), std::move(outbound), std::move(conn), std::move(metadata));
}
Task<Error> Relay(adapter::ConnectionManager& manager, Context ctx, adapter::OutboundPtr outbound, PacketConnPtr conn,
                  adapter::InboundContext&& metadata) {
  return manager.NewPacketConnection(std::move(ctx), std::move(outbound), std::move(conn), std::move(metadata));
}
Task<Error> Relay(adapter::ConnectionManager& manager, Context ctx, adapter::OutboundPtr outbound, ConnPtr conn,
                  std::shared_ptr<adapter::InboundContext> metadata) {
  return manager.NewSharedConnection(std::move(ctx), std::move(outbound), std::move(conn), std::move(metadata));
}
Task<Error> Relay(adapter::ConnectionManager& manager, Context ctx, adapter::OutboundPtr outbound, PacketConnPtr conn,
                  std::shared_ptr<adapter::InboundContext> metadata) {
  return manager.NewSharedPacketConnection(std::move(ctx), std::move(outbound), std::move(conn), std::move(metadata));
}

Task<Error> Hijack(Context ctx, std::shared_ptr<adapter::DNSRouter> dns, ConnPtr conn, adapter::InboundContext metadata,
                   log::ContextLoggerPtr logger) {
  Error err = co_await dns::HijackDNSStream(ctx, dns, conn, std::move(metadata), logger);
  (void)conn->Close();
  if (err) logger->ErrorContext(ctx, err);
  co_return err;
}
// Datagrams read while sniffing are already replayed by `conn`.
Task<Error> Hijack(Context ctx, std::shared_ptr<adapter::DNSRouter> dns, PacketConnPtr conn,
                   adapter::InboundContext metadata, log::ContextLoggerPtr logger) {
  Error err = co_await dns::HijackDNSPacket(ctx, dns, conn, {}, std::move(metadata), logger);
  if (err) logger->ErrorContext(ctx, err);
  co_return err;
}

// The close of a refused flow without a client to answer: a stream is
// reset where it can be, so the client sees the refusal at once.
Error CloseRefused(Conn& conn) {
  // Has to come before Close, since it sets how that close is done.
  network::ResetWhenClosed(conn);
  return conn.Close();
}
Error CloseRefused(PacketConn& conn) { return conn.Close(); }

// The client's failure reply and the close.
template <typename C>
Task<void> ReportRefusal(std::shared_ptr<C> conn, Error err) {
  (void)co_await network::CloseOnHandshakeFailure(*conn, std::move(err));
}

// A fault inside the routing closes the flow and becomes its result.
template <typename C>
Error ReportFault(std::exception_ptr fault, C& conn) {
  // Rethrowing recovers the type of the stored exception and with it the message; anything not
  // derived from std::exception gets a fixed text.
  Error err;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    err = Error::New(std::string("routing fault: ") + e.what());
  } catch (...) {
    err = Error::New("routing fault");
  }
  (void)conn.Close();
  return err;
}

}  // namespace

// Decides as much as possible without waiting. A detour, a refusal or a finished rule walk gives a
// verdict at once; an empty verdict means that the walk stopped at an action that has to wait, and
// `match` then holds the place where DecideWaiting goes on. The metadata is updated on the way,
// and Act hands on that updated record.
Verdict Router::Decide(const Context& ctx, adapter::InboundContext& metadata, bool stream, Match& match) {
  const char* const kind = stream ? "TCP" : "UDP";
  if (outbound_.expired() || connection_.expired()) return Verdict::Refuse(ErrClosed());
  if (!metadata.Identity().inbound_detour.empty()) {
    const std::string tag = metadata.Identity().inbound_detour;
    // If A detours to B, the record arrives at B with last_inbound A; a detour from B back to A
    // then finds its own tag in last_inbound and is refused.
    if (tag == metadata.Identity().last_inbound) return Verdict::Refuse("routing loop on detour: " + tag);
    auto inbounds = inbound_.lock();
    Verdict v;
    v.inbound = inbounds ? inbounds->Get(tag) : nullptr;
    if (!v.inbound) return Verdict::Refuse("inbound detour not found: " + tag);
    const adapter::FlowSinks& sinks = v.inbound->Sinks();
    // Checked here because Act dereferences the sink of a detour without a test of its own.
    if (stream ? !sinks.stream : !sinks.packet)
      return Verdict::Refuse(fmt::format("inbound detour is not {} injectable: {}", kind, tag));
    adapter::FlowIdentity& identity = metadata.EditIdentity();
    // The old inbound has to be saved before the next line overwrites it. Clearing the detour
    // keeps the next routing of this record from taking it again.
    identity.last_inbound = identity.inbound;
    identity.inbound = tag;
    identity.inbound_detour.clear();
    v.kind = Verdict::Kind::kDetour;
    return v;
  }
  const constant::Network network = stream ? constant::Network::kTCP : constant::Network::kUDP;
  // Conclude reads the network from the identity when it checks the outbound, so it has to be
  // right before the rules are done.
  if (metadata.Identity().network != network) metadata.EditIdentity().network = network;
  if (stream && metadata.destination.IsFqdn())
    if (const char* refusal = LegacyDestinationRefusal(metadata.destination.Fqdn())) return Verdict::Refuse(refusal);
  if (metadata.pre_match) {
    // Pre-matching completed the record and walked the rules as far as
    // they go without the flow's data: go on from where it stopped.
    std::shared_ptr<const adapter::PreMatchWalk> walk = std::move(metadata.pre_match);
    for (uint32_t i : walk->matched) LogRuleMatch(ctx, i, false);
    match.rule = walk->rule;
    match.next = walk->next;
    // A walk that was already done skips WalkRules below and goes straight to Conclude with the
    // rule found then.
    match.done = walk->done;
  } else if (Error err = PrepareMetadata(ctx, metadata)) {
    return Verdict::Refuse(std::move(err));
  }
  if (!match.done) WalkRules(ctx, metadata, false, false, true, match);
  if (!match.done) return {};
  return Conclude(ctx, metadata, stream, match);
}

// Alternates between waiting for the action the walk stopped at and walking on from there, until
// the match is done. AwaitAction gets a pointer for either kind of flow, and the one that does not
// apply is null.
template <typename C>
Task<Verdict> Router::DecideWaiting(const Context& ctx, adapter::InboundContext& metadata, C& conn, Match& match) {
  constexpr bool kStream = std::is_same_v<C, Conn>;
  Conn* stream = nullptr;
  PacketConn* packets = nullptr;
  if constexpr (kStream)
    stream = &conn;
  else
    packets = &conn;
  while (!match.done) {
    co_await AwaitAction(ctx, metadata, stream, packets, match);
    if (!match.done) WalkRules(ctx, metadata, false, false, true, match);
  }
  co_return Conclude(ctx, metadata, kStream, match);
}

// Turns a finished match into a verdict: a fatal error comes first, then the action of the matched
// rule, and without a rule the default outbound. Nothing is sent or closed here; a refusal is only
// carried out by Act.
Verdict Router::Conclude(const Context& ctx, adapter::InboundContext& metadata, bool stream, Match& match) {
  if (match.fatal) return Verdict::Refuse(std::move(match.fatal));
  const char* const kind = stream ? "TCP" : "UDP";
  // Locked anew, since the manager may have gone away during the waits that followed the check in
  // Decide.
  auto outbounds = outbound_.lock();
  if (!outbounds) return Verdict::Refuse(ErrClosed());
  const constant::Network network = metadata.Identity().network;
  Verdict v;
  v.rule = match.rule;
  if (const adapter::RulePtr& rule = match.rule) {
    adapter::RuleActionPtr action = rule->Action();
    std::string tag;
    switch (action->Kind()) {
      case adapter::RuleActionKind::kHijackDNS:
        v.dns_router = service::FromContext<adapter::DNSRouter>(ctx_);
        if (!v.dns_router) return Verdict::Refuse("missing DNS router");
        v.kind = Verdict::Kind::kHijackDNS;
        return v;
      case adapter::RuleActionKind::kReject: {
        auto& reject = static_cast<adapter::RuleActionReject&>(*action);
        if (reject.method == adapter::RejectMethod::kReply)
          return Verdict::Refuse(fmt::format("reject method `reply` is not supported for {} connections", kind));
        return Verdict::Refuse(reject.RejectError(&ctx));
      }
      // Route and bypass only supply an outbound tag here; the lookup and the network check after
      // the switch serve both.
      case adapter::RuleActionKind::kRoute:
        tag = static_cast<const adapter::RuleActionRoute&>(*action).outbound;
        break;
      case adapter::RuleActionKind::kBypass:
        tag = static_cast<const adapter::RuleActionBypass&>(*action).outbound;
        break;
      default:
        return Verdict::Refuse("unexpected rule action: " + action->Type());
    }
    v.outbound = outbounds->Outbound(tag);
    if (!v.outbound) return Verdict::Refuse("outbound not found: " + tag);
    if (!v.outbound->HasNetwork(network))
      return Verdict::Refuse(fmt::format("{} is not supported by outbound: {}", kind, v.outbound->Tag()));
  } else {
    v.outbound = outbounds->Default();
    if (!v.outbound) return Verdict::Refuse("missing default outbound");
    if (!v.outbound->HasNetwork(network))
      return Verdict::Refuse(
          fmt::format("{} is not supported by {}outbound: {}", kind, stream ? "default " : "", v.outbound->Tag()));
  }
  // An outbound that offers a sink for this kind of flow is handed the flow directly, otherwise
  // the connection manager relays through it. The choice is made per kind, so one outbound can be
  // kSink for streams and kOutbound for packet flows.
  const adapter::FlowSinks& sinks = v.outbound->Sinks();
  v.kind = (stream ? sinks.stream != nullptr : sinks.packet != nullptr) ? Verdict::Kind::kSink
                                                                         : Verdict::Kind::kOutbound;
  return v;
}

// Finishes a refusal as far as that goes without waiting. With `reply` true the connection is
// still open and the caller must await ReportRefusal, which answers the client and closes; with
// false it has been closed here, and a failed close is joined to the error. The failure is logged
// in both cases, before any reply.
template <typename C>
Error Router::Refuse(const Context& ctx, C& conn, Error err, bool& reply) {
  reply = network::FindReporter(conn) != nullptr;
  if (!reply)
    if (Error close_err = CloseRefused(conn)) err = Join({err, close_err});
  LogFailure(ctx, err);
  return err;
}

// Carries out the verdict. It awaits each hand-over instead of returning the task, so that
// `metadata`, which Give and Relay take by reference, and the locked manager stay alive in this
// frame while the flow is served.
template <typename C>
Task<Error> Router::Act(Context ctx, std::shared_ptr<C> conn, adapter::InboundContext metadata, Verdict v,
                        Match& match) {
  // Done before the switch, so that every way onward gets a connection that first yields the data
  // held back during the rule walk. The lists in `match` are moved from.
  Replay(conn, match.held, match.held_packets);
  switch (v.kind) {
    case Verdict::Kind::kPending:
      std::fputs("routing acted on an undecided flow\n", stderr);
      // RouteInSession sends a pending verdict through DecideWaiting first, so arriving here is a
      // programming error; its catch block does not see an abort.
      std::abort();
    case Verdict::Kind::kRefuse: {
      bool reply = false;
      Error err = Refuse(ctx, *conn, std::move(v.err), reply);
      if (reply) co_await ReportRefusal(std::move(conn), err);
      co_return err;
    }
    case Verdict::Kind::kDetour:
      // SinkFor looks only at the type of `conn`, so it does not matter that the same call moves
      // from it.
      co_return co_await Give(*SinkFor(v.inbound->Sinks(), conn), std::move(ctx), std::move(conn), std::move(metadata));
    case Verdict::Kind::kHijackDNS:
      co_return co_await Hijack(std::move(ctx), std::move(v.dns_router), std::move(conn), std::move(metadata), logger_);
    case Verdict::Kind::kSink:
    case Verdict::Kind::kOutbound:
      break;
  }
  auto* sink = v.kind == Verdict::Kind::kSink ? SinkFor(v.outbound->Sinks(), conn) : nullptr;
  std::shared_ptr<adapter::ConnectionManager> manager;
  if (!sink) {
    // The manager can have gone away since Decide looked, so it is locked here and then held until
    // the relay ends. A flow that goes to a sink does not need it.
    manager = connection_.lock();
    if (!manager) {
      bool reply = false;
      Error err = Refuse(ctx, *conn, ErrClosed(), reply);
      if (reply) co_await ReportRefusal(std::move(conn), err);
      co_return err;
    }
  }
  // Without trackers the record has a single user and is moved along, with no shared allocation.
  if (trackers_.empty()) {
    if (sink) co_return co_await Give(*sink, std::move(ctx), std::move(conn), std::move(metadata));
    co_return co_await Relay(*manager, std::move(ctx), std::move(v.outbound), std::move(conn), std::move(metadata));
  }
  // One record for the trackers and the relay, with the connection's other
  // records off the general heap: an open connection holds it once.
  auto record = std::allocate_shared<adapter::InboundContext>(network::ConnAllocator<adapter::InboundContext>{},
                                                              std::move(metadata));
  // Each tracker gets the connection the one before it returned, so their order matters. The rule
  // is null when the default outbound was chosen.
  for (const auto& tracker : trackers_) conn = Track(*tracker, ctx, std::move(conn), record, v.rule, v.outbound);
  // The trackers were given the shared record and may still hold it, so the sink gets a copy
  // instead of the moved original.
  if (sink) co_return co_await Give(*sink, std::move(ctx), std::move(conn), adapter::InboundContext(*record));
  co_return co_await Relay(*manager, std::move(ctx), std::move(v.outbound), std::move(conn), std::move(record));
}

// Runs one flow from its record to its result: Decide, then DecideWaiting only if needed, then
// Act. `match` lives here because the position of the walk and the held data pass through it from
// one to the next. Act is awaited inside the try block, so a fault thrown while the flow is served
// is caught as well.
template <typename C>
Task<Error> Router::RouteInSession(Context ctx, std::shared_ptr<C> conn, adapter::InboundContext metadata) {
  // A copy for a fault of the routing, which takes the original.
  auto fault_conn = conn;
  std::exception_ptr fault;
  try {
    Match match;
    Verdict v = Decide(ctx, metadata, std::is_same_v<C, Conn>, match);
    if (v.kind == Verdict::Kind::kPending) v = co_await DecideWaiting(ctx, metadata, *conn, match);
    co_return co_await Act(std::move(ctx), std::move(conn), std::move(metadata), std::move(v), match);
  } catch (...) {
    fault = std::current_exception();
  }
  co_return ReportFault(fault, *fault_conn);
}

Task<Error> Router::RouteStream(Context ctx, ConnPtr conn, adapter::InboundContext metadata) {
  return RouteInSession(std::move(ctx), std::move(conn), std::move(metadata));
}

Task<Error> Router::RoutePacket(Context ctx, PacketConnPtr conn, adapter::InboundContext metadata) {
  return RouteInSession(std::move(ctx), std::move(conn), std::move(metadata));
}

void Router::LogFailure(const Context& ctx, const Error& err) {
  // A closed or cancelled flow and a reject by rule are expected endings, so they go to the debug
  // level and not among the errors.
  if (network::IsClosedOrCanceled(err) || adapter::IsRejected(err))
    logger_->DebugContext(ctx, "connection closed: ", err);
  else
    logger_->ErrorContext(ctx, err);
}

}  // namespace quorlane::route
