/*
 * Sends the first write in pieces if it is a ClientHello with a server name, cut at random points
 * in that name. WriteFirst finds the name, picks the cuts and writes the pieces as records of
 * their own, as separate packets, or both. Once that write has ended, whatever its outcome, data
 * goes straight upstream. Between packets it waits for the TCP acknowledgement when a socket was
 * found below, and for a fixed delay otherwise.
 */
#include "core/transport/tls/fragment.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <random>
#include <string_view>
#include <vector>

#include "core/common/network/tcp_conn.h"
#include "core/common/network/timeout.h"

namespace quorlane::tlsfragment {

namespace {

constexpr size_t kRecordHeader = 5;
constexpr auto kAckPoll = std::chrono::milliseconds(10);
constexpr auto kFastAck = std::chrono::milliseconds(20);

// The TCP socket under `conn`, found through layers that read through.
network::TcpConn* FindTcp(network::Conn* conn) {
  for (network::Conn* c = conn; c; c = c->Layer().below) {
    if (network::TcpConn* tcp = c->Layer().socket) return tcp;
    if (!c->Layer().reads_through) break;
  }
  return nullptr;
}

Error SetNoDelay(network::TcpConn& tcp, int on) {
  if (::setsockopt(tcp.NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return tcp.NativeError(errno);
  return {};
}

// A failed query counts as off, and that is then the value WriteFirst sets back.
int NoDelay(network::TcpConn& tcp) {
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(tcp.NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return 0;
  return on;
}

// Offsets of the split points: one inside the first label of the name. A
// name that ends in a dot has no public suffix, so each of its labels gets
// one. An empty label gets none.
std::vector<size_t> SplitPoints(const MyServerName& name) {
  static thread_local std::minstd_rand random{std::random_device{}()};
  std::vector<std::string_view> labels;
  std::string_view rest = name.server_name;
  for (;;) {
    size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const bool has_suffix = !labels.back().empty();
  // With index 100, "example.com" keeps only "example" and gets one point from 100 to 106. "a.bc."
  // ends in an empty label, so all are kept: 100 for "a", 102 or 103 for "bc", none for the last.
  if (has_suffix) labels.resize(1);
  std::vector<size_t> points;
  size_t at = static_cast<size_t>(name.index);
  for (auto label : labels) {
    if (!label.empty()) points.push_back(at + std::uniform_int_distribution<size_t>(0, label.size() - 1)(random));
    at += label.size() + 1;
  }
  return points;
}

}  // namespace

// A fallback_delay of zero selects the default of 500 ms.
Conn::Conn(network::ConnPtr upstream, Context ctx, bool split_packet, bool split_record,
           std::chrono::nanoseconds fallback_delay)
    : WrapperConn(std::move(upstream)),
      ctx_(std::move(ctx)),
      split_packet_(split_packet),
      split_record_(split_record),
      fallback_delay_(fallback_delay == std::chrono::nanoseconds::zero() ? kDefaultFallbackDelay : fallback_delay) {
  // A borrowed pointer, null when no socket is reachable; the code below must then do without
  // acknowledgements.
  tcp_ = FindTcp(upstream_.get());
  // Copies write past the layer once the first write went out in pieces.
  layer_.writes_through = false;
}

network::Task<Error> Conn::Write(std::span<const std::byte> data) {
  if (first_written_) co_return co_await upstream_->Write(data);
  Error err = co_await WriteFirst(data);
  first_written_ = true;
  // Opened only after WriteFirst has returned, so a copy cannot slip bytes in between the pieces.
  layer_.writes_through.store(true, std::memory_order_release);
  co_return err;
}

network::Task<Error> Conn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  if (first_written_) co_return co_await upstream_->WriteBuffers(data);
  // The first write is examined as one piece.
  std::vector<std::byte> joined;
  for (const auto& b : data) {
    auto* p = static_cast<const std::byte*>(b.data());
    joined.insert(joined.end(), p, p + b.size());
  }
  // Awaited here so that `joined` outlives the span Write works on.
  co_return co_await Write(joined);
}

network::Task<Error> Conn::WriteAndWaitAck(std::span<const std::byte> data) {
  auto start = std::chrono::steady_clock::now();
  if (Error err = co_await tcp_->Write(data)) co_return err;
  for (;;) {
    int queued = 0;
    // SIOCOUTQ gives the bytes not yet acknowledged, so zero means the piece has arrived at the
    // other TCP end.
    if (::ioctl(tcp_->NativeHandle(), SIOCOUTQ, &queued) != 0) {
      // The statistics are not readable: wait the fallback delay instead.
      co_await network::Sleep(fallback_delay_);
      co_return Error{};
    }
    if (queued == 0) break;
    if (ctx_.Done()) co_return ctx_.Err();
    co_await network::Sleep(kAckPoll);
  }
  // A quick acknowledgement does not count as enough spacing. If the queue is empty at the first
  // poll, after about 10 ms, the fallback delay is added; after three polls, about 30 ms, it is
  // not.
  if (std::chrono::steady_clock::now() - start <= kFastAck) co_await network::Sleep(fallback_delay_);
  co_return Error{};
}

network::Task<Error> Conn::WriteFirst(std::span<const std::byte> b) {
  auto name = IndexTLSServerName(b);
  // A first write without a name goes out whole and still counts as the first, so later writes are
  // not searched.
  if (!name) co_return co_await upstream_->Write(b);
  network::TcpConn* tcp = split_packet_ ? tcp_ : nullptr;
  int no_delay = 0;
  if (tcp_) no_delay = NoDelay(*tcp_);
  // Without TCP_NODELAY the kernel may hold back a small piece and join it with the next.
  if (tcp) {
    if (Error err = SetNoDelay(*tcp, 1)) co_return err;
  }
  std::vector<size_t> points = SplitPoints(*name);
  std::vector<std::span<const std::byte>> fragments;
  // When records are split, the original header is skipped, since each piece gets a new one;
  // otherwise it stays in front of the first piece.
  size_t from = split_record_ ? kRecordHeader : 0;
  for (size_t p : points) {
    // With record splitting, 300 bytes and one point at 120 give payloads of 115 and 180 bytes,
    // sent as records of 120 and 185: each cut adds one 5-byte header.
    fragments.push_back(b.subspan(from, p - from));
    from = p;
  }
  fragments.push_back(b.subspan(from));

  std::vector<std::byte> records;
  for (size_t k = 0; k < fragments.size(); ++k) {
    const bool last = k + 1 == fragments.size();
    std::span<const std::byte> payload = fragments[k];
    if (split_record_) {
      // With packet splitting the buffer holds one record at a time; without it, records pile up
      // and leave in a single write after the loop.
      if (split_packet_) records.clear();
      // Type and version come from the original header; the two length bytes follow, high byte
      // first.
      records.insert(records.end(), b.begin(), b.begin() + 3);
      records.push_back(static_cast<std::byte>(payload.size() >> 8));
      records.push_back(static_cast<std::byte>(payload.size() & 0xff));
      records.insert(records.end(), payload.begin(), payload.end());
      payload = records;
    }
    if (!split_packet_) continue;
    if (tcp && !last) {
      if (Error err = co_await WriteAndWaitAck(payload)) co_return err;
    } else {
      if (Error err = co_await upstream_->Write(payload)) co_return err;
      if (!last) co_await network::Sleep(fallback_delay_);
    }
  }
  if (split_record_ && !split_packet_) {
    if (Error err = co_await upstream_->Write(records)) co_return err;
  }
  // The socket goes back to its own setting.
  if (tcp_) {
    if (Error err = SetNoDelay(*tcp_, no_delay)) co_return err;
  }
  co_return Error{};
}

network::ConnPtr NewConn(network::ConnPtr conn, Context ctx, bool split_packet, bool split_record,
                         std::chrono::nanoseconds fallback_delay) {
  return std::make_shared<Conn>(std::move(conn), std::move(ctx), split_packet, split_record, fallback_delay);
}

}  // namespace quorlane::tlsfragment
