#include "core/dns/transport/udp.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <thread>

#include "core/common/network/task_group.h"
#include "core/common/network/udp_conn.h"
#include "core/dns/transport/answer_batch.h"
#include "core/dns/transport/dialers.h"
#include "core/dns/transport/run_on.h"
#include "core/dns/transport/tcp.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::dns {

UDPTransport::UDPTransport(std::string tag, const option::RemoteDNSServerOptions& options, log::ContextLoggerPtr logger,
                           network::DialerPtr dialer, network::Socksaddr server)
    : TransportAdapter("udp", std::move(tag), options),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      pool_({ConnPoolMode::kShared, 0, [](const network::ConnPtr& c) { return c != nullptr; },
             [](const network::ConnPtr& c, const Error&) {
               if (c) (void)c->Close();
             }}) {}

Error UDPTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  return dialer::InitializeDetour(dialer_.get());
}

Error UDPTransport::Close() { return pool_.Close(); }

void UDPTransport::Reset() { pool_.Reset(); }

namespace {

// How often the expiry sweep looks at least, while forwarded queries wait.
constexpr auto kForwardSweepSlack = std::chrono::milliseconds(10);

// A query ID from the CSPRNG. Random bytes are drawn a few hundred at a
// time, so an ID costs no call into the generator's locks.
bool UDPRandomID(uint16_t& id) {
  thread_local uint8_t pool[256];
  thread_local size_t left = 0;
  if (left < 2) {
    if (RAND_bytes(pool, sizeof pool) != 1) return false;
    left = sizeof pool;
  }
  left -= 2;
  id = Get16(pool + left);
  return true;
}

// The plain socket under `conn` when every layer above it passes
// datagrams through uncounted (a connection tracker does), else null.
network::UdpConn* UDPPlainSocket(network::Conn& conn) {
  for (network::Conn* layer = &conn; layer;) {
    const network::StreamLayer& d = layer->Layer();
    if (d.datagram) return d.datagram;
    if (d.counter || !d.reads_through.load(std::memory_order_acquire) ||
        !d.writes_through.load(std::memory_order_acquire))
      return nullptr;
    layer = d.below.load(std::memory_order_acquire);
  }
  return nullptr;
}

}  // namespace

bool UDPTransport::ClaimID(uint16_t id) {
  const uint64_t bit = uint64_t(1) << (id % 64);
  return !(ids_[id / 64].fetch_or(bit, std::memory_order_acq_rel) & bit);
}

void UDPTransport::ReleaseID(uint16_t id) {
  ids_[id / 64].fetch_and(~(uint64_t(1) << (id % 64)), std::memory_order_acq_rel);
}

bool UDPTransport::AllocateID(uint16_t& id, const std::shared_ptr<Waiter>& waiter) {
  bool claimed = false;
  for (int attempt = 0; attempt < 32 && !claimed; ++attempt) {
    if (!UDPRandomID(id)) return false;
    claimed = ClaimID(id);
  }
  // Crowded: walk on from the last random pick to the next free ID.
  for (uint32_t step = 1; !claimed && step <= 65536; ++step) {
    if (ClaimID(uint16_t(id + step))) {
      id = uint16_t(id + step);
      claimed = true;
    }
  }
  if (!claimed) return false;
  std::lock_guard lock(callbacks_mu_);
  callbacks_.emplace(id, waiter);
  return true;
}

void UDPTransport::Waiter::Wake() {
  boost::asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
}

void UDPTransport::WakeAll(const network::Conn* conn) {
  std::lock_guard lock(callbacks_mu_);
  for (auto& [id, waiter] : callbacks_)
    if (waiter->conn == conn) waiter->Wake();
}

bool UDPTransport::NoneForwarded() {
  for (ForwardShard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    if (shard.table.Size()) return false;
  }
  return true;
}

bool UDPTransport::Forward(ForwardedQuery& query) {
  const Bytes wire = query.Wire();
  if (wire.size() < kHeaderSize || EDNSSize(wire) > udp_size_.load(std::memory_order_relaxed)) return false;
  uint8_t packed[kMaxForwardedQuery];
  std::memcpy(packed, wire.data(), wire.size());
  const size_t length = wire.size();
  uint16_t id = 0;
  bool claimed = false;
  for (int attempt = 0; attempt < 4 && !claimed; ++attempt) {
    if (!UDPRandomID(id)) return false;
    claimed = ClaimID(id);
  }
  if (!claimed) return false;
  ForwardShard& shard = ShardOf(id);
  network::UdpConn* socket = nullptr;
  {
    std::lock_guard lock(shard.mu);
    if (shard.socket) {
      query.socket = shard.conn;
      query.sent_id = id;
      if (shard.table.Insert(id, query)) {
        socket = shard.socket;
        shard.sending.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (!socket) {
    ReleaseID(id);
    return false;
  }
  // Looked at before it is claimed, so the steady path writes no shared line.
  if (!sweeping_.load() && !sweeping_.exchange(true))
    network::SpawnConnectionTask(socket->GetExecutor(), SweepForwarded(socket->GetExecutor()));
  Put16(packed, id);
  std::optional<Error> sent = socket->TryWriteAnywhere(std::as_bytes(std::span<const uint8_t>(packed, length)));
  bool removed = false;
  if (!sent || *sent) {
    // No room or a failing socket: the usual exchange writes it, or
    // learns why not. An entry already gone has ended through its
    // finisher.
    std::lock_guard lock(shard.mu);
    removed = shard.table.Remove(id, query);
  }
  shard.sending.fetch_sub(1, std::memory_order_release);
  if (removed) ReleaseID(id);
  return !removed;
}

network::Task<void> UDPTransport::SweepForwarded(network::Executor executor) {
  auto self = shared_from_this();
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  {
    std::lock_guard lock(sweep_mu_);
    sweep_timer_ = timer;
  }
  std::vector<ForwardedQuery> expired;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    // Deadlines come one timeout after sending, so the earliest one left
    // is the next to look at; no wake-up in between.
    auto next = std::chrono::steady_clock::time_point::max();
    bool empty = true;
    for (ForwardShard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      shard.table.TakeAll([now](const ForwardedQuery& q) { return q.deadline <= now; }, expired);
      if (shard.table.Size()) {
        empty = false;
        next = std::min(next, shard.table.EarliestDeadline());
      }
    }
    for (ForwardedQuery& query : expired) {
      ReleaseID(query.sent_id);
      query.finisher->Failed(query, ErrDeadlineExceeded());
    }
    expired.clear();
    if (empty) {
      // A query forwarded meanwhile either sees the sweep gone and starts
      // one, or is seen here.
      sweeping_.store(false);
      if (NoneForwarded() || sweeping_.exchange(true)) {
        std::lock_guard lock(sweep_mu_);
        if (sweep_timer_ == timer) sweep_timer_.reset();
        co_return;
      }
      continue;
    }
    timer->expires_at(std::max(next, now + kForwardSweepSlack));
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void UDPTransport::WakeSweepIfIdle() {
  if (!NoneForwarded()) return;
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(sweep_mu_);
    timer = sweep_timer_;
  }
  if (timer) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

network::Task<void> UDPTransport::RetryForwardedOverTCP(ForwardedQuery query) {
  auto self = shared_from_this();
  if (logger_) logger_->InfoContext(query.ctx, "response truncated, retrying with TCP");
  auto [ctx, cancel] = query.ctx.WithDeadline(query.deadline);
  const Bytes wire = query.Wire();
  auto response = co_await ExchangeOverStream(ctx, *dialer_, server_, Message(wire.begin(), wire.end()),
                                              query.AskerID());
  cancel();
  if (!response) {
    query.finisher->Failed(query, response.error());
    co_return;
  }
  network::Buffer answer = network::Buffer::Get(response->size() + 2 * kForwardHeadroom + 1);
  answer.Reset(kForwardHeadroom);
  std::memcpy(answer.FreeSpace().data(), response->data(), response->size());
  answer.Extend(response->size());
  query.finisher->Answered(query, answer);
}

void UDPTransport::Dispatch(const network::Conn* conn, network::Buffer& buffer, ForwardedQuery& scratch) {
  Bytes datagram = BufferBytes(buffer);
  Question question;
  if (!Validate(datagram) || !ReadQuestion(datagram, question)) {
    if (logger_) logger_->Debug("discarded malformed UDP response: ", "dns: bad message");
    return;
  }
  const uint16_t id = Get16(datagram.data());
  std::shared_ptr<Waiter> waiter;
  bool forwarded = false;
  {
    ForwardShard& shard = ShardOf(id);
    std::lock_guard lock(shard.mu);
    forwarded = shard.table.Take(id, question, conn, scratch);
  }
  if (forwarded) {
    ReleaseID(id);
  } else {
    std::lock_guard lock(callbacks_mu_);
    if (auto it = callbacks_.find(id); it != callbacks_.end()) waiter = it->second;
  }
  if (forwarded) {
    Header h;
    ReadHeader(datagram, h);
    if (h.flags & kFlagTC)
      network::SpawnConnectionTask(conn->GetExecutor(), RetryForwardedOverTCP(std::move(scratch)));
    else
      scratch.finisher->Answered(scratch, buffer);
    scratch = ForwardedQuery{};
    return;
  }
  if (!waiter || !waiter->question.SameAs(question)) return;  // spoofed or late: dropped silently
  {
    std::lock_guard lock(waiter->mu);
    if (waiter->answered) return;
    waiter->response.assign(datagram.begin(), datagram.end());
    waiter->answered = true;
  }
  waiter->Wake();
}

network::Task<void> UDPTransport::Receive(network::ConnPtr conn, std::shared_ptr<ConnLife> life) {
  auto self = shared_from_this();
  // A plain socket also carries forwarded queries, and is drained without
  // a pass through the scheduler while datagrams are queued.
  network::UdpConn* plain = UDPPlainSocket(*conn);
  if (plain) {
    for (ForwardShard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      shard.conn = conn.get();
      shard.socket = plain;
    }
  }
  ForwardedQuery scratch;
  Error failed;
  if (plain) {
    // Runs of queued answers in one call; the scheduler is passed only
    // when the socket is empty.
    AnswerBatch batch(udp_size_.load(), kForwardHeadroom);
    while (true) {
      batch.Resize(udp_size_.load());
      std::optional<Result<size_t>> read = batch.TryRead(*plain);
      if (!read) {
        if (Error err = co_await plain->WaitReadable()) {
          failed = err;
          break;
        }
        continue;
      }
      if (!read->ok()) {
        failed = read->error();
        break;
      }
      for (size_t i = 0; i < **read; ++i) Dispatch(conn.get(), batch.Answer(i), scratch);
    }
  } else {
    network::Buffer buffer;
    while (true) {
      // One buffer serves every read until a forwarded answer's writer
      // keeps it: a waiter's answer is copied out.
      const size_t size = udp_size_.load();
      const size_t wanted = size + 2 * kForwardHeadroom + 1;
      if (!buffer || buffer.Capacity() < wanted) buffer = network::Buffer::Get(wanted);
      buffer.Reset(kForwardHeadroom);
      auto n = co_await conn->Read(buffer.FreeSpace().subspan(0, size));
      if (!n) {
        failed = n.error();
        break;
      }
      buffer.Extend(*n);
      Dispatch(conn.get(), buffer, scratch);
    }
  }
  pool_.Invalidate(conn, failed);
  // The socket's life has ended: its queries learn why.
  const Error cause = life->cause ? life->cause : ErrConnClosed();
  std::vector<ForwardedQuery> orphans;
  const void* socket = conn.get();
  for (ForwardShard& shard : shards_) {
    {
      std::lock_guard lock(shard.mu);
      if (shard.conn == conn.get()) {
        shard.conn = nullptr;
        shard.socket = nullptr;
      }
      shard.table.TakeAll([socket](const ForwardedQuery& q) { return q.socket == socket; }, orphans);
    }
    // A send that took the socket before it left the shard ends first:
    // `conn` keeps the socket alive until then.
    while (shard.sending.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  for (ForwardedQuery& query : orphans) {
    ReleaseID(query.sent_id);
    query.finisher->Failed(query, cause);
  }
  // Nothing left to wait on: the sweep ends now rather than at a deadline.
  WakeSweepIfIdle();
  WakeAll(conn.get());
}

network::Task<Result<Message>> UDPTransport::ExchangeUDP(Context ctx, const Message& query) {
  Question question;
  if (!ReadQuestion(query, question)) co_return Error::New("dns: bad query");
  if (uint16_t size = EDNSSize(query)) {
    uint32_t current = udp_size_.load();
    while (current < size) {
      if (udp_size_.compare_exchange_weak(current, size)) {
        pool_.Reset();  // the next socket reads with the larger buffer
        break;
      }
    }
  }
  auto self = shared_from_this();
  // The dial runs inside this call, while `self` holds the transport. It
  // captures no owning pointer: g++ 12 can destroy a temporary of a co_await
  // expression twice, and a shared_ptr in it would then be released twice.
  auto lease =
      co_await pool_.Acquire(ctx, [transport = this](Context dial_ctx) -> network::Task<Result<network::ConnPtr>> {
        auto conn = co_await transport->dialer_->DialContext(dial_ctx, "udp", transport->server_);
        if (!conn) co_return Wrap("dial UDP connection", conn.error());
        co_return std::move(*conn);
      });
  if (!lease) co_return lease.error();
  network::ConnPtr conn = lease->conn;
  std::shared_ptr<ConnLife> life = lease->life;
  if (lease->first) network::SpawnConnectionTask(conn->GetExecutor(), Receive(conn, life));

  const network::Executor here = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(here);
  waiter->question = question;
  waiter->conn = conn.get();
  uint16_t id = 0;
  if (!AllocateID(id, waiter)) {
    pool_.Release(conn, true);
    co_return Error::New("no available query ID");
  }
  struct Forget {
    UDPTransport* self;
    uint16_t id;
    ~Forget() {
      {
        std::lock_guard lock(self->callbacks_mu_);
        self->callbacks_.erase(id);
      }
      self->ReleaseID(id);
    }
  } forget{this, id};
  // Once the waiter is registered, an end of the socket wakes it; the end
  // of the context does through this registration.
  auto on_done = ctx.OnDone([weak = std::weak_ptr<Waiter>(waiter)] {
    if (auto w = weak.lock()) w->Wake();
  });

  network::Buffer packed = network::Buffer::Get(query.size() + 1);
  std::memcpy(packed.FreeSpace().data(), query.data(), query.size());
  packed.Extend(query.size());
  Put16(reinterpret_cast<uint8_t*>(packed.Data()), id);
  // A plain socket takes the datagram from this thread when it has room;
  // otherwise datagrams to one socket are written on its own executor (a
  // post would resume this coroutine on the caller's executor again).
  std::optional<Error> sent;
  if (network::UdpConn* socket = UDPPlainSocket(*conn)) sent = socket->TryWriteAnywhere(packed.Bytes());
  if (!sent) {
    auto write = [](network::ConnPtr conn, network::Buffer* packed) -> network::Task<Error> {
      co_return co_await conn->Write(packed->Bytes());
    };
    network::Executor executor = conn->GetExecutor();
    auto write_task = write(conn, &packed);
    sent = co_await RunOn(std::move(executor), std::move(write_task));
  }
  if (*sent) {
    pool_.Invalidate(conn, *sent);
    co_return Wrap("write request", *sent);
  }
  packed.Release();
  // Every wake is posted to this executor after its cause is visible, so
  // a cause is either seen here or cancels the wait that follows.
  while (true) {
    {
      std::lock_guard lock(waiter->mu);
      if (waiter->answered) break;
    }
    if (life->ended.IsSet()) co_return life->cause ? life->cause : ErrConnClosed();
    if (ctx.Done()) {
      pool_.Release(conn, true);
      co_return ctx.Err() ? ctx.Err() : ErrConnClosed();
    }
    waiter->wake.expires_at(boost::asio::steady_timer::time_point::max());
    co_await waiter->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  pool_.Release(conn, true);
  Message response;
  {
    std::lock_guard lock(waiter->mu);
    response = std::move(waiter->response);
  }
  SetID(response, Get16(query.data()));
  co_return response;
}

network::Task<Result<adapter::DNSMessage>> UDPTransport::Exchange(Context ctx, adapter::DNSMessage query) {
  auto response = co_await ExchangeUDP(ctx, query);
  if (!response) co_return response.error();
  Header h;
  ReadHeader(*response, h);
  if (!(h.flags & kFlagTC)) co_return response;
  if (logger_) logger_->InfoContext(ctx, "response truncated, retrying with TCP");
  co_return co_await ExchangeOverStream(ctx, *dialer_, server_, query, Get16(query.data()));
}

Result<adapter::DNSTransportPtr> NewUDP(const Context& ctx, log::ContextLoggerPtr logger, const std::string& tag,
                                        option::RemoteDNSServerOptions options) {
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, NewRemoteDialer(ctx, options));
  QL_ASSIGN_OR_RETURN(network::Socksaddr server, ServerAddress(options, 53));
  return adapter::DNSTransportPtr(
      std::make_shared<UDPTransport>(tag, options, std::move(logger), std::move(dialer), std::move(server)));
}

}  // namespace quorlane::dns
