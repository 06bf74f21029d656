#include "core/dns/transport/udp.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "core/common/network/task_group.h"
#include "core/common/network/udp_conn.h"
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

bool UDPTransport::AllocateID(uint16_t& id, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(callbacks_mu_);
  if (callbacks_.size() >= 65536) return false;
  uint8_t random[2];
  for (int attempt = 0; attempt < 32; ++attempt) {
    if (RAND_bytes(random, sizeof random) != 1) return false;
    id = Get16(random);
    if (callbacks_.try_emplace(id, waiter).second) return true;
  }
  // Crowded: walk on from the last random pick to the next free ID.
  for (uint32_t step = 1; step <= 65536; ++step) {
    uint16_t candidate = uint16_t(id + step);
    if (callbacks_.try_emplace(candidate, waiter).second) {
      id = candidate;
      return true;
    }
  }
  return false;
}

void UDPTransport::Waiter::Wake() {
  boost::asio::post(wake.get_executor(), [self = shared_from_this()] { self->wake.cancel(); });
}

void UDPTransport::WakeAll(const network::Conn* conn) {
  std::lock_guard lock(callbacks_mu_);
  for (auto& [id, waiter] : callbacks_)
    if (waiter->conn == conn) waiter->Wake();
}

network::Task<void> UDPTransport::Receive(network::ConnPtr conn, std::shared_ptr<ConnLife>) {
  auto self = shared_from_this();
  network::Buffer buffer;
  while (true) {
    // One buffer serves every read: an answer is copied out to its waiter.
    if (!buffer || buffer.Capacity() < udp_size_.load()) buffer = network::Buffer::Get(udp_size_.load());
    buffer.Reset();
    auto space = buffer.FreeSpace();
    auto n = co_await conn->Read(space.subspan(0, std::min<size_t>(space.size(), udp_size_.load())));
    if (!n) {
      pool_.Invalidate(conn, n.error());
      // The socket's life has ended: its queries learn why.
      WakeAll(conn.get());
      co_return;
    }
    Bytes datagram(reinterpret_cast<const uint8_t*>(space.data()), *n);
    Question question;
    if (!Validate(datagram) || !ReadQuestion(datagram, question)) {
      if (logger_) logger_->Debug("discarded malformed UDP response: ", "dns: bad message");
      continue;
    }
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(callbacks_mu_);
      if (auto it = callbacks_.find(Get16(datagram.data())); it != callbacks_.end()) waiter = it->second;
    }
    if (!waiter || !waiter->question.SameAs(question)) continue;  // spoofed or late: dropped silently
    {
      std::lock_guard lock(waiter->mu);
      if (waiter->answered) continue;
      waiter->response.assign(datagram.begin(), datagram.end());
      waiter->answered = true;
    }
    waiter->Wake();
  }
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
      std::lock_guard lock(self->callbacks_mu_);
      self->callbacks_.erase(id);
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
  if (network::UdpConn* socket = conn->Layer().datagram) sent = socket->TryWriteAnywhere(packed.Bytes());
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
