/*
 * Moves a client's datagrams over a socket that is replaced at intervals. Dial opens the first
 * socket, then starts a Reader for it and the HopLoop, which opens each later one. The Readers of
 * the current and the previous socket put datagrams into one queue that ReadPacket empties, while
 * WritePacket uses the current socket alone. Close and SetReadDeadline post their changes to the
 * executor the loops run on.
 */
#include "core/transport/quic/hop_packet_conn.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "core/common/network/as_tuple.h"
#include "core/transport/quic/bound_packet_conn.h"

namespace quorlane::quic {

using network::Task;

namespace {

// Unread datagrams kept; more are dropped, as the network might.
constexpr size_t kHopQueue = 1024;

Result<uint16_t> HopPortNumber(std::string_view text, uint16_t empty) {
  if (text.empty()) return empty;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the pointer must have reached the
  // end: 80x is refused, not read as 80.
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535)
    return Error::New("invalid port number " + std::string(text));
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::vector<uint16_t>> ParsePortRanges(const std::vector<std::string>& entries) {
  std::vector<uint16_t> out;
  for (const auto& entry : entries) {
    auto colon = entry.find(':');
    if (colon == std::string::npos) return Error::New("bad port range: " + entry);
    auto first = HopPortNumber(std::string_view(entry).substr(0, colon), 0);
    if (!first) return Wrap("bad port range: " + entry, first.error());
    auto last = HopPortNumber(std::string_view(entry).substr(colon + 1), 65535);
    if (!last) return Wrap("bad port range: " + entry, last.error());
    // The counter is wider than a port because a uint16_t could not pass 65535 and the loop would
    // not end. 443:445 adds 443, 444 and 445; 5:3 adds nothing and is no error.
    for (uint32_t p = *first; p <= *last; ++p) out.push_back(static_cast<uint16_t>(p));
  }
  return out;
}

HopPacketConn::HopPacketConn(Context ctx, network::DialerPtr dialer, network::Socksaddr server,
                             std::vector<uint16_t> ports, std::chrono::nanoseconds interval, network::Executor ex)
    : ctx_(std::move(ctx)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      ports_(std::move(ports)),
      interval_(interval.count() > 0 ? interval : std::chrono::nanoseconds(kDefaultHopInterval)),
      ex_(std::move(ex)) {}

HopPacketConn::~HopPacketConn() {
  closed_ = true;
  if (current_) (void)current_->Close();
  if (previous_) (void)previous_->Close();
  // The timer may be in use on ex_, so it is cancelled there; the handler owns the timer, as this
  // object may be gone by then. It is null when Dial failed before making it.
  if (timer_) boost::asio::post(ex_, [t = timer_] { t->cancel(); });
}

Task<Result<std::shared_ptr<HopPacketConn>>> HopPacketConn::Dial(Context ctx, network::DialerPtr dialer,
                                                                 network::Socksaddr server, std::vector<uint16_t> ports,
                                                                 std::chrono::nanoseconds interval) {
  if (ports.empty()) co_return Error::New("no ports to hop over");
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<HopPacketConn> hop(
      new HopPacketConn(std::move(ctx), std::move(dialer), std::move(server), std::move(ports), interval, ex));
  uint16_t port = hop->PickPort();
  auto conn = co_await hop->Open(port);
  if (!conn) co_return conn.error();
  hop->current_ = *conn;
  hop->local_ = (*conn)->LocalAddr();
  hop->port_ = port;
  hop->StartReader(*conn);
  hop->timer_ = std::make_shared<boost::asio::steady_timer>(ex);
  hop->tasks_.Spawn(ex, hop->HopLoop(), [t = hop->timer_] { t->cancel(); });
  co_return hop;
}

uint16_t HopPacketConn::PickPort() const {
  uint32_t r = 0;
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  // The modulo needs a non-empty list, which Dial checks. A port listed twice is twice as likely.
  return ports_[r % ports_.size()];
}

Task<Result<network::ConnPtr>> HopPacketConn::Open(uint16_t port) {
  return dialer_->DialContext(ctx_, "udp", server_.WithPort(port));
}

void HopPacketConn::StartReader(network::ConnPtr conn) {
  tasks_.Spawn(ex_, Reader(conn), [conn] { (void)conn->Close(); });
}

Task<void> HopPacketConn::Reader(network::ConnPtr conn) {
  // Held weakly while a read is pending, so a connection nobody uses can be destroyed; the next
  // read to return then finds it gone and the loop ends.
  std::weak_ptr<PacketConn> weak = weak_from_this();
  for (;;) {
    network::Buffer b = network::Buffer::Get(network::kLargeBufferSize);
    b.Reset(network::kPacketHeadroom);
    auto n = co_await conn->Read(b.FreeSpace());
    if (!n) co_return;
    b.Extend(*n);
    auto self = std::static_pointer_cast<HopPacketConn>(weak.lock());
    if (!self || self->closed_) co_return;
    if (self->in_.size() >= kHopQueue) continue;
    self->in_.push_back(std::move(b));
    self->readable_.Notify();
  }
}

Task<void> HopPacketConn::HopLoop() {
  std::weak_ptr<PacketConn> weak = weak_from_this();
  // The loop waits on its own copies of interval and timer, for the object may go during the wait.
  auto interval = interval_;
  auto timer = timer_;
  for (;;) {
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(network::kTuple);
    auto self = std::static_pointer_cast<HopPacketConn>(weak.lock());
    if (ec || !self || self->closed_) co_return;
    uint16_t port = self->PickPort();
    auto conn = co_await self->Open(port);
    if (!conn || self->closed_) {
      if (conn) (void)(*conn)->Close();
      continue;  // keep the current socket; try again next time
    }
    // At most two sockets are kept: starting from A, the first hop keeps A beside B, and the
    // second closes A and keeps B beside C.
    if (self->previous_) (void)self->previous_->Close();
    self->previous_ = std::move(self->current_);
    self->current_ = *conn;
    self->port_ = port;
    ++self->hops_;
    self->StartReader(*conn);
  }
}

Task<Result<network::Socksaddr>> HopPacketConn::ReadPacket(network::Buffer& buffer) {
  auto self = shared_from_this();
  for (;;) {
    // Checked before closed_ and the deadline, so datagrams already queued are still delivered.
    if (!in_.empty()) {
      network::Buffer b = std::move(in_.front());
      in_.pop_front();
      // A datagram longer than the caller's space is cut, and the rest is lost.
      size_t n = std::min(b.Len(), buffer.FreeSpace().size());
      std::memcpy(buffer.FreeSpace().data(), b.Data(), n);
      buffer.Extend(n);
      co_return server_;
    }
    if (closed_) co_return ErrClosed();
    if (read_deadline_ != network::kNoDeadline && std::chrono::steady_clock::now() >= read_deadline_)
      co_return ErrDeadlineExceeded();
    co_await readable_.Wait(read_deadline_);
  }
}

Task<Error> HopPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr&) {
  if (closed_ || !current_) co_return ErrClosed();
  // A copy, since a hop during the write may replace current_ and the socket must outlive the
  // write.
  network::ConnPtr conn = current_;
  co_return co_await conn->Write(buffer.Bytes());
}

Error HopPacketConn::Close() {
  // Only a weak pointer is posted, so a pending Close does not prolong the object's life; the call
  // returns before the work is done. Notify wakes a waiting ReadPacket, which then sees closed_.
  boost::asio::post(ex_, [weak = weak_from_this()] {
    auto self = std::static_pointer_cast<HopPacketConn>(weak.lock());
    if (!self || self->closed_) return;
    self->closed_ = true;
    if (self->current_) (void)self->current_->Close();
    if (self->previous_) (void)self->previous_->Close();
    self->readable_.Notify();
    self->timer_->cancel();
  });
  return {};
}

// The first socket's address throughout: QUIC above must see one path.
network::Socksaddr HopPacketConn::LocalAddr() const { return local_; }

Error HopPacketConn::SetReadDeadline(network::TimePoint at) {
  boost::asio::post(ex_, [weak = weak_from_this(), at] {
    auto self = std::static_pointer_cast<HopPacketConn>(weak.lock());
    if (!self) return;
    self->read_deadline_ = at;
    // A reader already waiting uses the old deadline; waking it makes it wait again with the new
    // one.
    self->readable_.Notify();
  });
  return {};
}

Task<Result<network::PacketConnPtr>> DialServerPacketConn(Context ctx, network::DialerPtr dialer,
                                                          network::Socksaddr server, std::vector<uint16_t> ports,
                                                          std::chrono::nanoseconds interval) {
  if (ports.empty()) {
    auto udp = co_await dialer->DialContext(ctx, "udp", server);
    if (!udp) co_return udp.error();
    co_return network::PacketConnPtr(std::make_shared<BoundPacketConn>(*udp, server));
  }
  auto hop = co_await HopPacketConn::Dial(std::move(ctx), std::move(dialer), server, std::move(ports), interval);
  if (!hop) co_return hop.error();
  co_return network::PacketConnPtr(*hop);
}

}  // namespace quorlane::quic
