#include "core/dns/hijack.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <optional>

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/network/task_group.h"
#include "core/common/network/udp_try.h"
#include "core/dns/forward.h"
#include "core/dns/message.h"
#include "core/dns/signal.h"
#include "core/dns/transport/stream.h"

namespace quorlane::dns {
namespace {

// Forwarded answers come back with the room the hijack's answers keep.
static_assert(kForwardHeadroom == kHijackHeadroom);

constexpr auto kQueryIdle = std::chrono::seconds(10);
// Datagrams the flow loop takes without waiting before it lets the
// scheduler run other work once.
constexpr int kDrainBurst = 64;

// Ends a stream or flow that has been quiet for `kQueryIdle`: one timer
// per connection that wakes about once per idle period, where a read
// deadline would arm and cancel a timer for every read.
struct IdleWatch {
  explicit IdleWatch(const network::Executor& executor) : timer(executor) { Touch(); }
  void Touch() { last.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point Last() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last.load(std::memory_order_relaxed)));
  }
  // Stops the watch from any thread.
  static void Stop(const std::shared_ptr<IdleWatch>& watch) {
    watch->done.store(true, std::memory_order_relaxed);
    boost::asio::post(watch->timer.get_executor(), [watch] { watch->timer.cancel(); });
  }

  std::atomic<std::chrono::steady_clock::rep> last{0};
  std::atomic<bool> done{false};
  boost::asio::steady_timer timer;
};

template <typename C>
network::Task<void> CloseWhenIdle(std::shared_ptr<IdleWatch> watch, std::weak_ptr<C> conn) {
  while (!watch->done.load(std::memory_order_relaxed)) {
    const auto at = watch->Last() + kQueryIdle;
    if (std::chrono::steady_clock::now() >= at) {
      if (auto c = conn.lock()) (void)c->Close();
      co_return;
    }
    watch->timer.expires_at(at);
    co_await watch->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

// Starts the idle watch of `conn` on its executor.
template <typename C>
std::shared_ptr<IdleWatch> WatchIdle(const std::shared_ptr<C>& conn) {
  auto executor = conn->GetExecutor();
  auto watch = std::make_shared<IdleWatch>(executor);
  network::SpawnConnectionTask(executor, CloseWhenIdle<C>(watch, conn));
  return watch;
}

// Lets the answer tasks of one stream write one at a time. Used only on
// the stream's executor.
struct WriteTurn {
  bool busy = false;
  std::deque<std::shared_ptr<Signal>> waiting;

  network::Task<void> Take() {
    if (!busy) {
      busy = true;
      co_return;
    }
    auto turn = std::make_shared<Signal>();
    waiting.push_back(turn);
    co_await turn->Wait();
  }
  void Give() {
    if (waiting.empty()) {
      busy = false;
      return;
    }
    auto next = waiting.front();
    waiting.pop_front();
    next->Set();
  }
};

// A message with the response flag set is no query: sent upstream it
// would ask a question the client never asked, and answered it could start
// an endless exchange of replies with another server.
bool IsResponse(Bytes message) { return message.size() >= kHeaderSize && (Get16(message.data() + 2) & kFlagQR); }

Error ErrNotAQuery() { return Error::New("dns: message is a response, not a query"); }

Context WithQueryMetadata(const Context& ctx, const adapter::InboundContext& metadata) {
  return adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
}

network::Task<void> AnswerStreamQuery(Context ctx, std::shared_ptr<adapter::DNSRouter> router, network::ConnPtr conn,
                                      std::shared_ptr<WriteTurn> turn, Message query, adapter::InboundContext metadata,
                                      log::ContextLoggerPtr logger) {
  auto executor = conn->GetExecutor();
  auto answer = co_await router->Exchange(WithQueryMetadata(ctx, metadata), std::move(query), {});
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  if (!answer) {
    if (logger) logger->DebugContext(ctx, "DNS hijack: ", answer.error());
    (void)conn->Close();  // ends the read loop as well
    co_return;
  }
  if (answer->size() > 0xFFFF) co_return;
  network::Buffer framed = network::Buffer::Get(answer->size() + 3);
  auto* out = reinterpret_cast<uint8_t*>(framed.FreeSpace().data());
  Put16(out, uint16_t(answer->size()));
  std::memcpy(out + 2, answer->data(), answer->size());
  framed.Extend(answer->size() + 2);
  co_await turn->Take();
  (void)co_await conn->Write(framed.Bytes());
  turn->Give();
}

// The datagram that answers `query` from the cache, written into `reply`
// (or, cut for UDP, into `packed`); null when the cache has no answer and
// Exchange has to run. `failed` is set when an answer could not be packed.
// Given `forward`, a query the cache cannot answer may be sent on at once
// instead (`forwarded`).
network::Buffer* CachedReply(const Context& ctx, adapter::DNSRouter& router, const adapter::InboundContext& metadata,
                             adapter::InboundContext& scratch, Bytes bytes, network::Buffer& reply,
                             network::Buffer& packed, Error& failed, ForwardedQuery* forward = nullptr,
                             bool* forwarded = nullptr) {
  // A writer that queues the datagram takes the buffer with it.
  if (!reply) reply = network::Buffer::Get(network::kLargeBufferSize);
  reply.Reset(kHijackHeadroom);
  // A query the cache answers is well formed; any other goes to Exchange,
  // which checks it.
  // Room behind the answer stays free for the layers below, as in front.
  auto space = reply.FreeSpace();
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(space.data()), space.size() - kHijackHeadroom);
  const adapter::DNSRouter::AtOnce done = router.AnswerAtOnce(ctx, metadata, scratch, bytes, out, forward);
  if (forwarded) *forwarded = done.forwarded;
  const size_t n = done.written;
  if (n == 0) return nullptr;
  reply.Extend(n);
  if (n <= 512 || n <= UDPAnswerLimit(bytes)) return &reply;
  auto cut = TruncateDNSMessage(bytes, out.first(n), kHijackHeadroom);
  if (!cut) {
    failed = cut.error();
    return nullptr;
  }
  packed = std::move(cut).value();
  return &packed;
}

// Answers a flow's queries where they arrive (see network::PacketResponder):
// from the cache at once, or by forwarding them straight to a plain UDP
// server, whose receive loop hands the answer back through Deliver. The
// rest reach the flow loop as before. The layers above the flow only pass
// datagrams through, so their counters are all that has to see an
// answered query.
class CachedAnswers final : public network::PacketResponder,
                            public ForwardSink,
                            public std::enable_shared_from_this<CachedAnswers> {
 public:
  static constexpr size_t kMaxCounters = 4;

  CachedAnswers(Context ctx, std::shared_ptr<adapter::DNSRouter> router, adapter::InboundContext metadata,
                std::shared_ptr<IdleWatch> idle, std::weak_ptr<network::PacketConn> top, log::ContextLoggerPtr logger)
      : ctx_(std::move(ctx)),
        router_(std::move(router)),
        metadata_(std::move(metadata)),
        idle_(std::move(idle)),
        top_(std::move(top)),
        logger_(std::move(logger)) {}

  // The flow under `conn` that can take a responder, when every layer
  // above it passes datagrams through; their counters are kept.
  network::RespondingPacketConn* FindFlow(network::PacketConn& conn) {
    counters_used_ = 0;
    for (network::PacketConn* layer_conn = &conn; layer_conn;) {
      const network::PacketLayer& layer = layer_conn->Layer();
      if (layer.responding) {
        flow_ = layer.responding;
        return layer.responding;
      }
      if (!layer.reads_through.load(std::memory_order_acquire) ||
          !layer.writes_through.load(std::memory_order_acquire))
        return nullptr;
      if (layer.counter) {
        if (counters_used_ == kMaxCounters) return nullptr;
        counters_[counters_used_++] = layer.counter;
      }
      layer_conn = layer.below.load(std::memory_order_acquire);
    }
    return nullptr;
  }

  Response Respond(std::span<const std::byte> datagram, network::Buffer& reply) override {
    if (stopped_.load(std::memory_order_relaxed)) return {};
    // The layers (and so their counters) live while the flow loop holds them.
    auto alive = top_.lock();
    if (!alive) return {};
    Bytes bytes(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    if (IsResponse(bytes)) return {};  // the loop logs and drops it
    Error failed;
    ForwardedQuery forward;
    forward.sink = shared_from_this();
    forward.ctx = ctx_;
    forward.answer_limit = UDPAnswerLimit(bytes);
    bool forwarded = false;
    network::Buffer* answer =
        CachedReply(ctx_, *router_, metadata_, scratch_, bytes, reply, packed_, failed, &forward, &forwarded);
    if (forwarded) {
      idle_->Touch();
      for (size_t i = 0; i < counters_used_; ++i) counters_[i]->CountRead(datagram.size());
      return {nullptr, true};
    }
    if (!answer) return {};
    idle_->Touch();
    for (size_t i = 0; i < counters_used_; ++i) {
      counters_[i]->CountRead(datagram.size());
      counters_[i]->CountWrite(answer->Len());
    }
    return {answer, true};
  }

  void Deliver(ForwardedQuery& query, network::Buffer& answer) override {
    if (stopped_.load(std::memory_order_relaxed)) return;
    auto alive = top_.lock();
    if (!alive) return;
    network::Buffer* out = &answer;
    network::Buffer cut;
    if (answer.Len() > query.answer_limit) {
      auto truncated = TruncateDNSMessageTo(query.answer_limit, BufferBytes(answer), kHijackHeadroom);
      if (!truncated) {
        Fail(query, truncated.error());
        return;
      }
      cut = std::move(truncated).value();
      out = &cut;
    }
    idle_->Touch();
    for (size_t i = 0; i < counters_used_; ++i) counters_[i]->CountWrite(out->Len());
    if (Error err = flow_->SendReply(*out); err && !network::IsClosed(err)) Fail(query, err);
  }

  void Fail(ForwardedQuery& query, const Error& err) override {
    if (logger_) logger_->ErrorContext(query.ctx, Wrap("process DNS packet", err).Text());
  }

  void Stop() { stopped_.store(true, std::memory_order_relaxed); }

 private:
  Context ctx_;
  std::shared_ptr<adapter::DNSRouter> router_;
  adapter::InboundContext metadata_;
  std::shared_ptr<IdleWatch> idle_;
  std::weak_ptr<network::PacketConn> top_;
  log::ContextLoggerPtr logger_;
  network::RespondingPacketConn* flow_ = nullptr;
  std::array<network::LayerCounter*, kMaxCounters> counters_{};
  size_t counters_used_ = 0;
  std::atomic<bool> stopped_{false};
  // Used by one answer at a time (the flow answers one datagram at a time).
  adapter::InboundContext scratch_;
  network::Buffer packed_;
};

// Hands the flow under `conn` a responder once the layers above it pass
// datagrams through (a replay of sniffed datagrams ends first); true once
// there is nothing more to try.
bool InstallCachedAnswers(const std::shared_ptr<CachedAnswers>& answers, network::PacketConn& conn) {
  network::RespondingPacketConn* flow = answers->FindFlow(conn);
  if (!flow) return false;
  (void)flow->SetResponder(answers);
  return true;
}

}  // namespace

network::Task<Error> HijackDNSStream(Context ctx, std::shared_ptr<adapter::DNSRouter> router, network::ConnPtr conn,
                                     adapter::InboundContext metadata, log::ContextLoggerPtr logger) {
  metadata.destination = {};
  auto turn = std::make_shared<WriteTurn>();
  auto idle = WatchIdle(conn);
  Error err;
  while (true) {
    uint8_t head[2];
    if ((err = co_await ReadFull(*conn, head))) break;
    idle->Touch();
    const uint16_t length = Get16(head);
    if (length == 0) {
      err = Error::New("FORMERR");
      break;
    }
    Message query(length);
    if ((err = co_await ReadFull(*conn, query))) break;
    idle->Touch();
    if (!Validate(query)) {
      err = Error::New("dns: bad message");
      break;
    }
    if (IsResponse(query)) {
      err = Error::New("FORMERR");
      break;
    }
    network::SpawnConnectionTask(conn->GetExecutor(),
                                 AnswerStreamQuery(ctx, router, conn, turn, std::move(query), metadata, logger));
  }
  IdleWatch::Stop(idle);
  if (network::IsClosedOrCanceled(err)) co_return Error{};
  co_return err;
}

namespace {

// Answers one query datagram back to `destination`, asking the router
// under `query_ctx`, which carries the flow's record: a flow's queries
// share one (the router copies it before it matches).
network::Task<void> ExchangeQueryPacket(Context ctx, Context query_ctx, std::shared_ptr<adapter::DNSRouter> router,
                                        log::ContextLoggerPtr logger, network::PacketConnPtr conn,
                                        network::Buffer query, network::Socksaddr destination) {
  auto executor = conn->GetExecutor();
  Bytes bytes(reinterpret_cast<const uint8_t*>(query.Data()), query.Len());
  Error err;
  if (!Validate(bytes)) {
    err = Error::New("dns: bad message");
  } else if (IsResponse(bytes)) {
    err = ErrNotAQuery();
  } else {
    Message message(bytes.begin(), bytes.end());
    auto answer = co_await router->Exchange(std::move(query_ctx), std::move(message), {});
    if (!answer) {
      err = answer.error();
    } else {
      auto packed = TruncateDNSMessage(bytes, *answer, kHijackHeadroom);
      if (!packed) {
        err = packed.error();
      } else {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        err = co_await conn->WritePacket(*packed, destination);
      }
    }
  }
  if (err && logger) logger->ErrorContext(ctx, Wrap("process DNS packet", err).Text());
}

}  // namespace

network::Task<void> ExchangeDNSPacket(Context ctx, std::shared_ptr<adapter::DNSRouter> router,
                                      log::ContextLoggerPtr logger, network::PacketConnPtr conn, network::Buffer query,
                                      adapter::InboundContext metadata, network::Socksaddr destination) {
  Context query_ctx = WithQueryMetadata(ctx, metadata);
  co_await ExchangeQueryPacket(std::move(ctx), std::move(query_ctx), std::move(router), std::move(logger),
                               std::move(conn), std::move(query), std::move(destination));
}

network::Task<Error> HijackDNSPacket(Context ctx, std::shared_ptr<adapter::DNSRouter> router,
                                     network::PacketConnPtr conn, std::vector<network::HeldPacket> held,
                                     adapter::InboundContext metadata, log::ContextLoggerPtr logger) {
  metadata.destination = {};
  auto executor = conn->GetExecutor();
  for (auto& packet : held)
    network::SpawnConnectionTask(
        executor, ExchangeDNSPacket(ctx, router, logger, conn, std::move(packet.payload), metadata, packet.destination));
  // A cached answer is written from `reply` by this loop itself; the
  // datagram buffer moves to a task of its own only for a real exchange.
  // Datagrams already queued are read, and cached answers written, without
  // a pass through the scheduler, up to `kDrainBurst` in a row.
  network::Buffer buffer;
  network::Buffer reply = network::Buffer::Get(network::kLargeBufferSize);
  network::Buffer packed;
  adapter::InboundContext scratch;
  auto idle = WatchIdle(conn);
  // A plain socket can be read and written without waiting.
  auto* udp = dynamic_cast<network::UdpPacketConn*>(conn.get());
  // An inbound's NAT flow answers cached queries itself where they arrive.
  auto answers = std::make_shared<CachedAnswers>(ctx, router, metadata, idle, conn, logger);
  // The record every query of the flow is asked under.
  const Context query_ctx = WithQueryMetadata(ctx, metadata);
  bool answers_placed = udp != nullptr;
  Error err;
  int burst = 0;
  while (true) {
    if (!answers_placed) answers_placed = InstallCachedAnswers(answers, *conn);
    if (!buffer) buffer = network::Buffer::Get(16384);
    buffer.Reset();
    std::optional<Result<network::Socksaddr>> ready;
    if (udp && ++burst < kDrainBurst) ready = network::TryReadPacket(*udp, buffer);
    if (!ready) {
      burst = 0;
      auto read = co_await conn->ReadPacket(buffer);
      ready.emplace(std::move(read));
    }
    if (!ready->ok()) {
      err = ready->error();
      break;
    }
    const network::Socksaddr& source = **ready;
    idle->Touch();
    Error failed;
    if (IsResponse(BufferBytes(buffer))) {
      failed = ErrNotAQuery();
    } else if (network::Buffer* answer =
                   CachedReply(ctx, *router, metadata, scratch, BufferBytes(buffer), reply, packed, failed)) {
      std::optional<Error> written;
      if (udp) written = network::TryWritePacket(*udp, *answer, source);
      if (written) {
        failed = std::move(*written);
      } else {
        failed = co_await conn->WritePacket(*answer, source);
      }
    } else if (!failed) {
      network::SpawnConnectionTask(executor,
                                   ExchangeQueryPacket(ctx, query_ctx, router, logger, conn, std::move(buffer), source));
      continue;
    }
    if (failed && logger) logger->ErrorContext(ctx, Wrap("process DNS packet", failed).Text());
  }
  answers->Stop();
  IdleWatch::Stop(idle);
  (void)conn->Close();
  if (network::IsClosedOrCanceled(err)) co_return Error{};
  co_return Wrap("process DNS packet", err);
}

}  // namespace quorlane::dns
