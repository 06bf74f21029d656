/*
 * Relays a UDP flow between an inbound packet connection and one opened through the dialer. Setup
 * opens the outbound side, reports success to the inbound, adds address translation and an idle
 * time-out where needed, then runs one copy task per direction over a shared PacketState. The
 * first direction to end sets the result and closes both sockets, which ends the other. The
 * session gets that result once the state is destroyed.
 */
#include <boost/asio/this_coro.hpp>

#include "core/common/network/counting.h"
#include "core/common/network/errors.h"
#include "core/common/network/nat.h"
#include "core/common/network/udp_conn.h"
#include "core/route/conn_internal.h"

namespace quorlane::route {

namespace asio = boost::asio;
using network::PacketConn;
using network::PacketConnPtr;
using network::Socksaddr;
using network::Task;

Task<Error> ConnectionManager::NewPacketConnection(Context ctx, network::DialerPtr dialer, PacketConnPtr conn,
                                                   adapter::InboundContext metadata) {
  return NewSharedPacketConnection(std::move(ctx), std::move(dialer), std::move(conn),
                                   std::make_shared<adapter::InboundContext>(std::move(metadata)));
}

Task<Error> ConnectionManager::NewSharedPacketConnection(Context ctx, network::DialerPtr dialer, PacketConnPtr conn,
                                                         std::shared_ptr<adapter::InboundContext> md) {
  ctx = ctx.WithValue(md);
  // Uses conn by reference, so it may run only before conn is moved into the counting wrapper or
  // the state.
  auto fail = [&](Error err) -> Task<Error> {
    Error closed = co_await network::CloseOnHandshakeFailure(*conn, err);
    Log(LogLevel::kError, ctx, err.Text());
    co_return Join({err, closed});
  };

  PacketConnPtr remote;
  std::optional<Socksaddr::Address> resolved;
  if (md->udp_connect) {
    auto dialed = co_await DialSerial(ctx, *dialer, "udp", *md);
    if (!dialed.ok())
      co_return co_await fail(
          Wrap("open packet connection to " + DialTarget(*md) + OutboundSuffix(*dialer), dialed.error()));
    Socksaddr peer = (*dialed)->RemoteAddr();
    // The peer counts as resolved only when it differs from the requested address, as it does for
    // a domain destination; only then is there something to translate.
    if (peer.IsIP() && !(md->destination.IsIP() && peer.Addr() == md->destination.Addr())) resolved = peer.Addr();
    remote = network::NewBindPacketConn(std::move(*dialed), peer);
  } else {
    auto listened = co_await ListenSerial(ctx, *dialer, *md);
    if (!listened.ok())
      co_return co_await fail(Wrap("listen packet connection" + OutboundSuffix(*dialer), listened.error()));
    remote = std::move(listened->conn);
    resolved = listened->resolved;
  }
  if (auto* reporter = network::FindReporter(*conn)) {
    Error err = co_await reporter->ReportHandshakeSuccess({nullptr, remote.get()});
    // fail closes only the inbound side, so the new outbound socket has to be closed here.
    if (err) {
      (void)remote->Close();
      co_return co_await fail(Wrap("report handshake success", err));
    }
  }

  // Address translation between what the client used and what was reached.
  const Socksaddr& destination = md->destination;
  const Socksaddr& rewritten = md->route_original_destination;
  // The address the client itself used: the one from before a rewrite if there was one, else the
  // destination.
  const Socksaddr& client_destination = rewritten.IsValid() ? rewritten : destination;
  bool rewrite_back = rewritten.IsValid() && rewritten != destination;
  if (resolved) {
    Socksaddr endpoint(*resolved, destination.Port());
    // A NAT layer on the inbound takes the resolved address itself, so remote stays unwrapped in
    // this case.
    if (auto* nat = network::FindIn<&network::PacketLayer::nat>(*conn)) {
      nat->UpdateDestination(*resolved);
    } else if (endpoint != destination) {
      remote = md->udp_disable_domain_unmapping
                   ? network::NewUnidirectionalNatPacketConn(std::move(remote), endpoint, client_destination)
                   : network::NewNatPacketConn(std::move(remote), endpoint, client_destination);
    } else if (rewrite_back) {
      remote = network::NewDestinationNatPacketConn(std::move(remote), destination, rewritten);
    }
  } else if (rewrite_back) {
    remote = network::NewDestinationNatPacketConn(std::move(remote), destination, rewritten);
  }

  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<PacketState>();
  state->relay.Enter(registry_);
  state->options = options_;
  std::tie(state->ctx, state->cancel) = ctx.WithCancel();
  state->metadata = md;
  state->outbound = std::move(remote);

  auto timeout = PacketIdleTimeout(*md);
  if (timeout > std::chrono::nanoseconds::zero()) {
    if (auto* own = network::FindIn<&network::PacketLayer::idle>(*conn)) {
      auto current = own->IdleTimeout();
      // This only shortens the layer's own time-out, with zero taken as none: 60 s against a
      // current 300 s sets 60 s, against 30 s it changes nothing.
      if (current == std::chrono::nanoseconds::zero() || timeout < current) own->SetIdleTimeout(timeout);
    } else {
      // The state owns the timer, so a strong reference in the callback would form a cycle that
      // could keep the state, and the session waiting on its end, alive.
      std::weak_ptr<PacketState> weak = state;
      state->idle = network::IdleTimer::Start(executor, options_->clock, timeout, [weak] {
        if (auto s = weak.lock()) {
          // Set before the cancel and the closes, so that a copy woken by them reports a time-out
          // and not a closed socket.
          s->timed_out = true;
          s->cancel();
          s->CloseBoth();
        }
      });
      auto touch = [idle = state->idle](size_t) { idle->Touch(); };
      // Upload reads from the inbound and download writes to it, so one wrapper here sees the
      // traffic of both directions.
      conn = std::make_shared<network::CountingPacketConn>(std::move(conn), touch, touch);
    }
  }
  state->inbound = std::move(conn);

  // The upload runs in a task of the manager's group, the download in
  // this session's own.
  copy_tasks_.Spawn(executor, CopyPacketTask(state, Direction::kUpload));
  co_await CopyPacketTask(state, Direction::kDownload);
  // Moved, not copied: the end signal is set in the state's destructor, so a reference left in
  // this frame would make the wait endless.
  co_return co_await AwaitRelayEnd(std::move(state));
}

Task<void> ConnectionManager::CopyPacketTask(std::shared_ptr<PacketState> state, Direction direction) {
  const bool upload = direction == Direction::kUpload;
  PacketConn& src = upload ? *state->inbound : *state->outbound;
  PacketConn& dst = upload ? *state->outbound : *state->inbound;
  Error err = co_await network::CopyPackets(src, dst);
  if (state->timed_out) err = ErrTimeout();
  std::string name = std::string("packet ") + (upload ? "upload" : "download");
  if (!err)
    LogLine(*state->options, LogLevel::kDebug, state->ctx, name + " finished");
  else if (network::IsClosedOrCanceled(err))
    LogLine(*state->options, LogLevel::kTrace, state->ctx, name + " closed");
  else
    LogLine(*state->options, LogLevel::kDebug, state->ctx, name + " closed: " + err.Text());
  // Closing the sockets makes the other direction end too; the exchange keeps its later error from
  // replacing the first result.
  if (!state->done.exchange(true)) state->result = std::move(err);
  state->CloseBoth();
  // fetch_sub returns the value before the subtraction: 2 for the first task to end, 1 for the
  // last.
  if (state->running.fetch_sub(1) == 1) {
    // Last task: drop the timer and the flow's context; the session learns
    // the first direction's result once the state is gone.
    if (state->idle) state->idle->Stop();
    state->idle.reset();
    state->cancel();
    state->ended = true;
  }
}

}  // namespace quorlane::route
