/*
 * Runs QUIC connections over one packet connection. ReadLoop takes datagrams in and Deliver routes
 * each by its destination connection ID through by_cid_, or starts a server connection when the ID
 * is unknown and a server configuration exists. Dial and Accept hop to the same executor, so the
 * routing table and the accept queue need no lock. A connection that ends comes back through
 * Ended, which drops its IDs and, for a single-dial endpoint, leads to CloseHere, where read
 * failures and Close also end up.
 */
#include "core/transport/quic/endpoint.h"

#include <gnutls/crypto.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "core/common/network/errors.h"
#include "core/transport/quic/on_executor.h"

namespace quorlane::quic {

namespace asio = boost::asio;
using network::Buffer;
using network::Socksaddr;
using network::Task;

std::span<const uint8_t> ResetSecret() {
  static const auto secret = [] {
    std::array<uint8_t, 32> s{};
    (void)gnutls_rnd(GNUTLS_RND_KEY, s.data(), s.size());
    return s;
  }();
  // The span stays valid after the return because the array has static storage; it is filled once,
  // on the first call, even if threads race for it.
  return secret;
}

std::shared_ptr<Endpoint> Endpoint::Make(network::PacketConnPtr conn, Config config, std::optional<ServerTLS> server) {
  std::shared_ptr<Endpoint> e(new Endpoint(std::move(conn), config, std::move(server)));
  // The reader starts only after construction, since weak_from_this and shared_from_this need an
  // owning shared_ptr to exist.
  e->Spawn(e->ReadLoop());
  return e;
}

Endpoint::Endpoint(network::PacketConnPtr conn, Config config, std::optional<ServerTLS> server)
    : pc_(std::move(conn)), ex_(pc_->GetExecutor()), config_(config), server_(std::move(server)) {}

Endpoint::~Endpoint() { (void)pc_->Close(); }

void Endpoint::Spawn(Task<void> task) {
  tasks_.Spawn(ex_, std::move(task), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CloseHere();
  });
}

Task<void> Endpoint::ReadLoop() {
  // The loop holds the endpoint, so it lives until a read fails or closed_ is seen, even if its
  // users let go.
  auto self = shared_from_this();
  Buffer buffer = Buffer::Get(network::kLargeBufferSize);
  // A socket with segmentation offload hands over runs of datagrams.
  network::SegmentedPacketConn* segmented = pc_->Layer().segmented;
  unsigned reads = 0;
  while (!closed_) {
    buffer.Reset(network::kPacketHeadroom);
    size_t segment = 0;
    std::optional<Result<Socksaddr>> from;
    if (segmented)
      from.emplace(co_await segmented->ReadSegments(buffer, segment));
    else
      from.emplace(co_await pc_->ReadPacket(buffer));
    if (!*from) break;
    auto data = buffer.Bytes();
    // A zero segment means a single datagram. Otherwise 3000 bytes with segment 1200 are delivered
    // as 1200, 1200 and 600.
    if (segment == 0) segment = data.size();
    for (size_t at = 0; at < data.size() && !closed_; at += segment) {
      ++packets_read_;
      Deliver(data.subspan(at, std::min(segment, data.size() - at)), **from);
    }
    // Reads that find data waiting complete without a pause: let the
    // writers answer (ACKs, window updates) now and then.
    if (++reads % 16 == 0) co_await asio::post(ex_, asio::use_awaitable);
  }
  CloseHere();
}

void Endpoint::Deliver(std::span<const std::byte> data, const Socksaddr& from) {
  // Anyone may send an empty datagram; the library asserts on one.
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  auto* raw = reinterpret_cast<const uint8_t*>(data.data());
  // Short-header packets do not state the length of their ID, so the IDs we issue must have this
  // fixed length to be found again.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, raw, data.size(), kConnectionIDLength);
  if (rv != 0) return;  // version negotiation is not offered: one version
  auto it = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid_.end()) {
    ConnectionPtr conn = it->second;  // held through the call, which may end it
    conn->OnPacket(data, from);
    return;
  }
  if (!server_) {
    // A stateless reset carries no ID of ours: the one connection checks
    // its token.
    if (by_cid_.size() >= 1 && live_ == 1) {
      // by_cid_ counts IDs and live_ counts connections: with one connection left, whichever entry
      // comes first leads to it.
      ConnectionPtr conn = by_cid_.begin()->second;
      conn->OnPacket(data, from);
    }
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, raw, data.size()) != 0) return;
  auto conn = ConnectionPtr(new Connection(shared_from_this(), config_, true));
  if (Error err = conn->InitServer(from, hd, *server_)) return;
  // IDs and count go in before the first packet is handled, because that may end the connection,
  // and Ended then takes both back.
  for (const auto& cid : conn->cids_) by_cid_[cid] = conn;
  ++live_;
  conn->Start();
  conn->OnPacket(data, from);
}

void Endpoint::Register(const std::string& cid, const ConnectionPtr& conn) { by_cid_[cid] = conn; }
void Endpoint::Unregister(const std::string& cid) { by_cid_.erase(cid); }

void Endpoint::Ended(Connection& conn) {
  for (const auto& cid : conn.cids_) {
    auto it = by_cid_.find(cid);
    // An entry that meanwhile points to another connection is left alone.
    if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
  }
  if (live_ > 0) --live_;
  if (live_ == 0 && close_when_idle_) {
    // Let the close packet leave before the socket goes.
    asio::post(ex_, [self = shared_from_this()] { self->CloseHere(); });
  }
}

void Endpoint::Accepted(const ConnectionPtr& conn) {
  accepted_.push_back(conn);
  accept_notify_.Notify();
}

Task<Result<ConnectionPtr>> Endpoint::Dial(Context ctx, Socksaddr remote, ClientTLS tls) {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<Endpoint> e, Context ctx, Socksaddr remote, ClientTLS tls)
      -> Task<Result<ConnectionPtr>> {
    if (e->closed_) co_return ErrClosed();
    auto conn = ConnectionPtr(new Connection(e, e->config_, false));
    if (Error err = conn->InitClient(remote, tls)) co_return err;
    for (const auto& cid : conn->cids_) e->by_cid_[cid] = conn;
    ++e->live_;
    conn->Start();
    if (Error err = co_await conn->WaitHandshake(ctx, tls.early_dial)) {
      // Without this the connection would stay registered and carry on although the caller only
      // got an error.
      conn->CloseHere(0, {}, false);
      co_return err;
    }
    co_return conn;
  };
  co_return co_await On(ex_, run(self, std::move(ctx), std::move(remote), std::move(tls)));
}

Task<Result<ConnectionPtr>> Endpoint::Accept(Context ctx) {
  auto self = shared_from_this();
  auto run = [](std::shared_ptr<Endpoint> e, Context ctx) -> Task<Result<ConnectionPtr>> {
    for (;;) {
      while (!e->accepted_.empty()) {
        ConnectionPtr c = std::move(e->accepted_.front());
        e->accepted_.pop_front();
        // Connections that ended while waiting in the queue are skipped.
        if (c->IsAlive()) co_return c;
      }
      if (e->closed_) co_return ErrClosed();
      if (ctx.Done()) co_return ctx.Err();
      // The result of the wait is not looked at; the loop checks the queue, closed_ and the
      // context again after each wake-up.
      co_await e->accept_notify_.Wait(network::kNoDeadline, &ctx);
    }
  };
  co_return co_await On(ex_, run(self, std::move(ctx)));
}

void Endpoint::CloseHere() {
  if (closed_) return;
  closed_ = true;
  std::vector<ConnectionPtr> conns;
  // Closing a connection removes its IDs from by_cid_, which would upset a loop over the map, so
  // the pointers are copied first. A connection with three IDs is listed three times and gets
  // CloseHere as often.
  for (auto& [cid, c] : by_cid_) conns.push_back(c);
  for (auto& c : conns) c->CloseHere(0, {}, true);
  by_cid_.clear();
  accepted_.clear();
  accept_notify_.Notify();
  // Close packets were handed to tasks that write them first.
  asio::post(ex_, [pc = pc_] { (void)pc->Close(); });
}

Error Endpoint::Close() {
  auto self = shared_from_this();
  asio::post(ex_, [self] { self->CloseHere(); });
  tasks_.StopAll();
  // The tasks run on this executor: waiting for them there would stall them.
  auto* io = ex_.target<asio::io_context::executor_type>();
  // An executor of another type gives a null io, and then the wait runs too, for five seconds at
  // most.
  if (!io || !io->running_in_this_thread()) (void)tasks_.Wait(std::chrono::seconds(5));
  return {};
}

Task<Result<ConnectionPtr>> Dial(Context ctx, network::PacketConnPtr conn, Socksaddr remote, ClientTLS tls,
                                 Config config) {
  auto endpoint = Endpoint::Make(conn, config);
  endpoint->CloseWhenIdle();
  auto c = co_await endpoint->Dial(std::move(ctx), std::move(remote), std::move(tls));
  // A dial that fails in InitClient was never counted in live_, so no last connection would end
  // the endpoint.
  if (!c) (void)endpoint->Close();
  co_return c;
}

}  // namespace quorlane::quic
