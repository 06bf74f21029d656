/*
 * Serves one UDP ASSOCIATE request: it opens a UDP socket, tells the client its address, and waits
 * for the first datagram to learn the destination. That datagram is put back in front of the flow,
 * which is returned for routing. The association and the TCP control connection end together: a
 * watcher closes the former when the latter closes, while the idle timer and flow_ended close the
 * latter.
 */
#include "core/protocol/socks/wire/associate.h"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "core/common/network/idle.h"
#include "core/common/network/replay.h"
#include "core/common/network/timeout.h"
#include "core/common/network/udp_conn.h"
#include "core/protocol/socks/wire/codec.h"
#include "core/protocol/socks/wire/udp.h"

namespace quorlane::socks {

using network::Task;

// The array has room for the longest reply, and only the n bytes PutReply5 filled are sent.
Task<Error> WriteReply5(network::Conn& conn, uint8_t code, const network::Socksaddr& bound) {
  std::array<std::byte, kMaxReplyLength> reply{};
  const size_t n = PutReply5(reply, code, bound);
  co_return co_await conn.Write(std::span(reply).first(n));
}

namespace {

// Ends when the association's control connection closes (or fails).
Task<void> WaitClosed(network::BufferedConn& conn) {
  // Whatever the client still sends on the control connection is read and thrown away; only the
  // end of the stream matters.
  std::array<std::byte, 512> sink;
  for (;;) {
    auto n = co_await conn.Read(sink);
    if (!n) co_return;
  }
}

// The flow of an association: it keeps its own idle time-out (the
// connection manager may shorten it) and ends the association when it
// fires.
class AssociationConn final : public network::WrapperPacketConn, public network::IdleTimeoutConn {
 public:
  AssociationConn(network::PacketConnPtr upstream, std::function<void()> on_idle)
      : WrapperPacketConn(std::move(upstream)), on_idle_(std::move(on_idle)) {
    // Reads and writes pass here so that they count as traffic.
    layer_.reads_through = false;
    layer_.writes_through = false;
    // Makes the idle time-out reachable through the layer, so that code holding only the packet
    // connection can adjust it.
    layer_.idle = this;
  }
  ~AssociationConn() override { StopTimer(); }

  Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    auto result = co_await upstream_->ReadPacket(buffer);
    // Only packets that got through count as traffic; failed reads and writes do not put off the
    // time-out.
    if (result) Touch();
    co_return result;
  }
  Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override {
    Error err = co_await upstream_->WritePacket(buffer, destination);
    if (!err) Touch();
    co_return err;
  }
  Error Close() override {
    StopTimer();
    return upstream_->Close();
  }

  std::chrono::nanoseconds IdleTimeout() const override {
    std::lock_guard lock(mu_);
    return timeout_;
  }
  // Replaces the running timer, so the idle time is counted afresh: going from five minutes to 30
  // seconds gives a full 30 seconds from now.
  void SetIdleTimeout(std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Stop();
    timeout_ = timeout;
    timer_ = network::IdleTimer::Start(GetExecutor(), network::SystemClock(), timeout, on_idle_);
  }

 private:
  void Touch() {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Touch();
  }
  // Safe to repeat: after the reset a second stop finds no timer, and a late Touch does nothing.
  void StopTimer() {
    std::lock_guard lock(mu_);
    if (timer_) timer_->Stop();
    timer_.reset();
  }

  std::function<void()> on_idle_;
  // Guards timeout_ and timer_, which the packet paths, Close and SetIdleTimeout all reach.
  mutable std::mutex mu_;
  std::chrono::nanoseconds timeout_{0};
  std::shared_ptr<network::IdleTimer> timer_;
};

}  // namespace

Task<Result<Request>> Associate(Context ctx, std::shared_ptr<network::BufferedConn> conn, const ServerOptions& options,
                                adapter::InboundContext& metadata, const network::Socksaddr& requested) {
  // The UDP socket uses the local address the client already reached over TCP; port 0 lets the
  // system pick a free one.
  network::Socksaddr local = conn->LocalAddr().Unmap().WithPort(0);
  auto executor = co_await boost::asio::this_coro::executor;
  // A placeholder, since Result needs a value or an error; both branches below overwrite it.
  Result<network::PacketConnPtr> udp = Error::New("unreachable");
  if (options.listen_udp) {
    udp = options.listen_udp(executor, local);
  } else {
    auto plain = network::ListenUdp(executor, local);
    udp = plain ? Result<network::PacketConnPtr>(network::PacketConnPtr(*plain)) : plain.error();
  }
  if (!udp) co_return Wrap("socks5: listen udp", udp.error());
  // This must precede the wait for a datagram, because the client learns from the reply where to
  // send it.
  if (Error e = co_await WriteReply5(*conn, kReplySucceeded, (*udp)->LocalAddr().Unmap())) {
    (void)(*udp)->Close();
    co_return Wrap("socks5: write response", e);
  }
  // The handshake is done: from here the UDP time-out governs.
  (void)conn->SetDeadline(network::kNoDeadline);
  network::Socksaddr client = conn->RemoteAddr().Unmap();
  uint16_t client_port = requested.IsIP() && !requested.Addr().is_unspecified() ? requested.Port() : 0;
  auto association = std::make_shared<ServerPacketConn>(*udp, client.Addr(), client_port);
  // The association lasts while the client keeps its TCP connection, also
  // before its first datagram.
  auto watch = [](std::shared_ptr<network::BufferedConn> conn, network::PacketConnPtr association) -> Task<void> {
    co_await WaitClosed(*conn);
    (void)association->Close();
  };
  // The watcher holds both connections through its parameters, so they outlive this function while
  // it runs.
  if (options.tasks)
    options.tasks->Spawn(executor, watch(conn, association), [conn] { (void)conn->Close(); });
  else
    network::SpawnConnectionTask(executor, watch(conn, association));
  network::Buffer first = network::Buffer::Get(network::kLargeBufferSize);
  first.Reset(network::kPacketHeadroom);
  auto destination = co_await network::Timeout(association->ReadPacket(first), options.udp_timeout);
  // The outer result is empty on a time-out, the inner one holds a read error; either way the
  // association is closed.
  if (!destination || !*destination) {
    (void)association->Close();
    co_return Wrap("socks5: read first packet", destination ? (*destination).error() : ErrTimeout());
  }
  network::Socksaddr target = **destination;
  std::vector<network::HeldPacket> held;
  held.push_back({std::move(first), target});
  // Closing the control connection ends the wait below and tells the
  // client that the association is over.
  std::weak_ptr<network::BufferedConn> control = conn;
  // The weak pointer lets the flow's timer and the request hold this closure without keeping the
  // control connection alive.
  auto end_association = [control] {
    if (auto c = control.lock()) (void)c->Close();
  };
  // The replay layer returns the held datagram first and then reads from the association, so the
  // first packet is not lost.
  auto flow = std::make_shared<AssociationConn>(
      std::make_shared<network::ReplayPacketConn>(association, std::move(held)), end_association);
  // The idle timer starts here; until now the wait for the first datagram had its own limit.
  flow->SetIdleTimeout(options.udp_timeout);
  metadata.destination = target;
  Request request;
  request.kind = Request::Kind::kPacket;
  request.ctx = std::move(ctx);
  request.flow = std::move(flow);
  request.flow_ended = [end_association](const Error&) { end_association(); };
  co_return request;
}

}  // namespace quorlane::socks
