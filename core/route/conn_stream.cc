#include <boost/asio/this_coro.hpp>

#include "core/common/network/conn_memory.h"
#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/stream_transform.h"
#include "core/route/conn_internal.h"

namespace quorlane::route {

namespace asio = boost::asio;
using network::Conn;
using network::ConnPtr;
using network::Task;

namespace {

constexpr auto kKickDeadline = std::chrono::milliseconds(300);

const char* Name(bool upload) { return upload ? "upload" : "download"; }

}  // namespace

Task<Error> ConnectionManager::NewConnection(Context ctx, network::DialerPtr dialer, ConnPtr conn,
                                             adapter::InboundContext metadata) {
  // The record goes with the connection's other records, off the general
  // heap.
  return NewSharedConnection(std::move(ctx), std::move(dialer), std::move(conn),
                             std::allocate_shared<adapter::InboundContext>(
                                 network::ConnAllocator<adapter::InboundContext>{}, std::move(metadata)));
}

Task<Error> ConnectionManager::NewSharedConnection(Context ctx, network::DialerPtr dialer, ConnPtr conn,
                                                   std::shared_ptr<adapter::InboundContext> md) {
  ctx = ctx.WithValue(md);
  // A CloseAll while this dials cuts the relay too.
  const uint64_t cuts = registry_->cuts.load(std::memory_order_acquire);

  auto fail = [&](Error err) -> Task<Error> {
    Error closed = co_await network::CloseOnHandshakeFailure(*conn, err);
    Log(LogLevel::kError, ctx, err.Text());
    co_return Join({err, closed});
  };

  auto dialed = co_await DialSerial(ctx, *dialer, "tcp", *md);
  if (!dialed.ok())
    co_return co_await fail(Wrap("open connection to " + DialTarget(*md) + OutboundSuffix(*dialer), dialed.error()));
  ConnPtr remote = std::move(*dialed);
  if (auto* reporter = network::FindReporter(*conn)) {
    Error err = co_await reporter->ReportHandshakeSuccess({remote.get(), nullptr});
    if (err) {
      (void)remote->Close();
      co_return co_await fail(Wrap("report handshake success", err));
    }
  }
  if ((md->tls_fragment || md->tls_record_fragment) && options_->tls_fragment) {
    auto delay = md->tls_fragment_fallback_delay;
    if (delay == std::chrono::nanoseconds::zero()) delay = std::chrono::milliseconds(500);
    remote = options_->tls_fragment(std::move(remote), ctx, md->tls_fragment, md->tls_record_fragment, delay);
  }

  auto state = std::allocate_shared<StreamState>(network::ConnAllocator<StreamState>{});
  state->relay.Enter(registry_, cuts);
  state->options = options_;
  state->ctx = ctx;
  state->metadata = md;
  state->inbound = std::move(conn);
  state->outbound = std::move(remote);
  state->server_first = IsServerFirstPort(md->destination.Port());

  // Only a side that still owes a handshake is kicked, so a relay of
  // plain sockets starts no task for it.
  for (Direction direction : {Direction::kUpload, Direction::kDownload}) {
    if (!NeedsKick(*state, direction)) continue;
    if (co_await Kick(state, direction)) co_return co_await AwaitRelayEnd(std::move(state));
  }

  // Each direction writes what the source's layers hold, then copies.
  // Between plain sockets the copiers run on completion handlers, started
  // here; a direction that copies through layers runs as a coroutine: the
  // last such one in this session's own task, an earlier one in a task of
  // the manager's group.
  auto executor = co_await asio::this_coro::executor;
  std::optional<network::CopySides> prepared[2];
  for (Direction direction : {Direction::kUpload, Direction::kDownload}) {
    const bool upload = direction == Direction::kUpload;
    auto sides = co_await network::PrepareCopy(upload ? *state->inbound : *state->outbound,
                                               upload ? *state->outbound : *state->inbound);
    if (!sides.ok()) {
      EndCopy(*state, direction, sides.error());
      continue;
    }
    if (!StartCopier(state, direction, *sides)) prepared[upload ? 0 : 1].emplace(std::move(*sides));
  }
  if (prepared[0] && prepared[1])
    copy_tasks_.Spawn(executor, CopyPreparedTask(state, Direction::kUpload, std::move(*prepared[0])));
  if (prepared[1])
    co_await CopyPreparedTask(state, Direction::kDownload, std::move(*prepared[1]));
  else if (prepared[0])
    co_await CopyPreparedTask(state, Direction::kUpload, std::move(*prepared[0]));
  co_return co_await AwaitRelayEnd(std::move(state));
}

bool ConnectionManager::NeedsKick(const StreamState& state, Direction direction) {
  Conn& dst = direction == Direction::kUpload ? *state.outbound : *state.inbound;
  auto* early = network::FindIn<&network::StreamLayer::early>(dst);
  return early && early->NeedHandshakeForWrite();
}

Task<bool> ConnectionManager::Kick(std::shared_ptr<StreamState> state, Direction direction) {
  const bool upload = direction == Direction::kUpload;
  Conn& src = upload ? *state->inbound : *state->outbound;
  Conn& dst = upload ? *state->outbound : *state->inbound;

  Error err;
  bool wrote_held = false;
  if (state->server_first) {
    (void)dst.SetWriteDeadline(std::chrono::steady_clock::now() + kKickDeadline);
    err = co_await dst.Write({});
    (void)dst.SetWriteDeadline(network::kNoDeadline);
  } else {
    network::WriteSide ws = network::UnwrapWriter(dst);
    std::vector<network::LayerCounter*> counters;
    network::Buffer held;
    Conn* holder = &src;
    for (;;) {
      const network::StreamLayer& layer = holder->Layer();
      if (layer.held) held = layer.held->TakeHeld();
      Conn* below = layer.reads_through ? layer.below.load() : nullptr;
      if (held || !below) break;
      if (layer.counter) counters.push_back(layer.counter);
      holder = below;
    }
    if (held) {
      wrote_held = true;
      size_t n = held.Len();
      err = co_await ws.writer->Write(held.Bytes());
      held.Release();
      if (!err) {
        network::ReportRead(counters, n);
        if (auto* counter = holder->Layer().counter) counter->CountRead(n);
        network::ReportWrite(ws.counters, n);
      }
    } else {
      (void)ws.writer->SetWriteDeadline(std::chrono::steady_clock::now() + kKickDeadline);
      err = co_await ws.writer->Write({});
      (void)ws.writer->SetWriteDeadline(network::kNoDeadline);
    }
  }
  if (!err) co_return false;
  if (!wrote_held && (err.Is(network::ErrInvalidArgument()) || err.Is(ErrDeadlineExceeded()) || err.Is(ErrEOF()) ||
                      err.Is(ErrTimeout())))
    co_return false;
  if (!state->done.exchange(true)) state->Finish(err);
  state->CloseBothFailed();
  LogLine(*state->options, LogLevel::kError, state->ctx,
          std::string("connection ") + Name(upload) + " handshake: " + err.Text());
  co_return true;
}

// A splice or a two-thread copy between plain sockets, or a transforming
// layer over one socket and a plain socket, goes on without a coroutine, so
// an idle relay keeps no frame. False when the direction needs a task.
bool ConnectionManager::StartCopier(const std::shared_ptr<StreamState>& state, Direction direction,
                                    network::CopySides& sides) {
  const network::CopyOptions& options = state->options->copy;
  StreamState& s = *state;
  const int i = direction == Direction::kUpload ? 0 : 1;
  const bool plain = network::BothPlainTcp(sides);
  // A sealing or opening layer over one socket and a plain socket on the
  // other side: the layer's crypto runs on the reading thread, the writes
  // on a second one.
  if (auto copy = plain ? std::nullopt : network::FindTransformedCopy(sides); copy && options.split) {
    // The writer, and a third thread that turns a bulk stream's bytes when
    // the pool has room for one, are taken once the stream moves in bulk.
    if (copy->src->GetExecutor() == copy->dst->GetExecutor() && s.Pool().MaxSize() > 1) {
      s.copier[i].emplace<network::SplitCopier>().Start(*copy->src, *copy->dst, std::move(sides.read),
                                                        std::move(sides.write), s.Pool(), state,
                                                        &OnCopied<network::SplitCopier>, *copy->transform);
      return true;
    }
  }
  if (plain && (options.split || options.splice)) {
    network::TcpConn& reader = *sides.read.reader->Layer().socket;
    network::TcpConn& writer = *sides.write.writer->Layer().socket;
    const bool split = options.split && !(options.splice && (reader.PrefersSplice() || writer.PrefersSplice()));
    if (split && reader.GetExecutor() == writer.GetExecutor()) {
      network::Executor second = s.Pool().NextOtherThan(reader.GetExecutor());
      if (second != reader.GetExecutor()) {
        s.copier[i].emplace<network::SplitCopier>().Start(reader, writer, std::move(sides.read),
                                                          std::move(sides.write), std::move(second), state,
                                                          &OnCopied<network::SplitCopier>);
        return true;
      }
    }
    if (options.splice) {
      s.copier[i].emplace<network::SpliceCopier>().Start(reader, writer, std::move(sides.read),
                                                         std::move(sides.write), state,
                                                         &OnCopied<network::SpliceCopier>);
      return true;
    }
  }
  return false;
}

Task<void> ConnectionManager::CopyPreparedTask(std::shared_ptr<StreamState> state, Direction direction,
                                               network::CopySides sides) {
  Error err = co_await network::CopyPrepared(sides, state->options->copy);
  EndCopy(*state, direction, std::move(err));
}

template <typename Copier>
void ConnectionManager::OnCopied(Copier& copier, void* owner, Error err) {
  auto& state = *static_cast<StreamState*>(owner);
  const bool upload = &copier == std::get_if<Copier>(&state.copier[0]);
  EndCopy(state, upload ? Direction::kUpload : Direction::kDownload, std::move(err));
}

void ConnectionManager::EndCopy(StreamState& state, Direction direction, Error err) {
  const bool upload = direction == Direction::kUpload;
  Conn& dst = upload ? *state.outbound : *state.inbound;
  if (err) {
    state.CloseBothFailed();
  } else if (dst.CanCloseWrite()) {
    if (Error half = dst.CloseWrite()) {
      err = half;
      state.CloseBothFailed();
    }
  } else {
    (void)dst.Close();
  }
  // Every relay ends with these lines: their texts are made once.
  static const std::string kFinished[] = {"connection download finished", "connection upload finished"};
  static const std::string kClosed[] = {"connection download closed", "connection upload closed"};
  if (!err)
    LogLine(*state.options, LogLevel::kDebug, state.ctx, kFinished[upload]);
  else if (network::IsClosedOrCanceled(err))
    LogLine(*state.options, LogLevel::kTrace, state.ctx, kClosed[upload]);
  else
    LogLine(*state.options, LogLevel::kError, state.ctx, kClosed[upload] + ": " + err.Text());
  // The second direction to end ends the connection, with the first error
  // either direction met: after a reset on one side the other only sees
  // its socket closed.
  const int self = upload ? 0 : 1;
  state.result[self] = std::move(err);
  if (state.done.exchange(true, std::memory_order_acq_rel)) {
    const Error& other = state.result[1 - self];
    state.Finish(other ? other : state.result[self]);
    state.CloseBoth();
  }
}

}  // namespace quorlane::route
