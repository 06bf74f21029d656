#include "core/protocol/tun/lwip_conn.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/common/network/as_tuple.h"
#include "core/common/network/io_pool.h"
#include "core/protocol/tun/lwip_headers.h"

namespace quorlane::tun {
namespace {

using network::kTuple;

// lwIP counts reads and writes in 16 bits.
constexpr size_t kLwipChunk = 0xFFFF;

boost::asio::steady_timer::time_point WakeAt(network::TimePoint deadline) {
  return deadline == network::kNoDeadline ? boost::asio::steady_timer::time_point::max() : deadline;
}

}  // namespace

LwipConn::LwipConn(tcp_pcb* pcb, const network::Executor& executor, network::Socksaddr local, network::Socksaddr remote)
    : pcb_(pcb),
      executor_(executor),
      local_(std::move(local)),
      remote_(std::move(remote)),
      read_wake_(executor),
      write_wake_(executor) {
  layer_.reset = this;
}

std::shared_ptr<LwipConn> LwipConn::Attach(tcp_pcb* pcb, const network::Executor& executor, network::Socksaddr local,
                                           network::Socksaddr remote) {
  auto conn = std::shared_ptr<LwipConn>(new LwipConn(pcb, executor, std::move(local), std::move(remote)));
  conn->self_ = conn;
  tcp_arg(pcb, conn.get());
  tcp_recv(pcb, &LwipConn::OnRecv);
  tcp_sent(pcb, &LwipConn::OnSent);
  tcp_err(pcb, &LwipConn::OnError);
  // Writes come whole from the relay; waiting for an acknowledgement
  // before sending a short tail only adds latency.
  tcp_nagle_disable(pcb);
  return conn;
}

LwipConn::~LwipConn() {
  // self_ holds the connection while a pcb is attached, so none is here;
  // what was received and not read goes back on the lwIP thread.
  if (!unread_) return;
  if (network::OnThreadOf(executor_))
    pbuf_free(unread_);
  else
    boost::asio::post(executor_, [p = unread_] { pbuf_free(p); });
}

err_t LwipConn::OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* conn = static_cast<LwipConn*>(arg);
  if (!p) {
    conn->fin_ = true;
    conn->read_wake_.cancel();
    // Both ways ended: the pcb is lwIP's to finish, and it may free it
    // without a word (after TIME_WAIT).
    if (conn->write_closed_) conn->Detach();
    return ERR_OK;
  }
  if (conn->unread_) {
    pbuf_cat(conn->unread_, p);
  } else {
    conn->unread_ = p;
  }
  conn->read_wake_.cancel();
  return ERR_OK;
}

err_t LwipConn::OnSent(void* arg, tcp_pcb*, u16_t) {
  static_cast<LwipConn*>(arg)->write_wake_.cancel();
  return ERR_OK;
}

void LwipConn::OnError(void* arg, err_t err) {
  // lwIP has freed the pcb already.
  auto* conn = static_cast<LwipConn*>(arg);
  if (!conn) return;
  conn->pcb_ = nullptr;
  // What the reset overtook is lost, as with a kernel socket.
  if (conn->unread_) {
    pbuf_free(conn->unread_);
    conn->unread_ = nullptr;
  }
  conn->lost_ = err == ERR_RST ? network::ErrConnReset() : Wrap("tcp aborted", network::ErrConnReset());
  conn->Detach();
}

void LwipConn::Detach() {
  if (pcb_) {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    pcb_ = nullptr;
  }
  read_wake_.cancel();
  write_wake_.cancel();
  // The last reference may be this one: the caller returns at once.
  auto self = std::move(self_);
}

Error LwipConn::Gone() const {
  if (lost_) return lost_;
  return ErrClosed();
}

network::Task<bool> LwipConn::Wait(boost::asio::steady_timer& wake, network::TimePoint deadline) {
  if (deadline != network::kNoDeadline && std::chrono::steady_clock::now() >= deadline) co_return false;
  wake.expires_at(WakeAt(deadline));
  auto [ec] = co_await wake.async_wait(kTuple);
  co_return !!ec || deadline == network::kNoDeadline;
}

network::Task<Result<size_t>> LwipConn::Read(std::span<std::byte> out) {
  if (out.empty()) co_return size_t{0};
  for (;;) {
    if (unread_) {
      const size_t n = pbuf_copy_partial(unread_, out.data(), static_cast<u16_t>(std::min(out.size(), kLwipChunk)), 0);
      unread_ = pbuf_free_header(unread_, static_cast<u16_t>(n));
      // The window opens by what the relay took.
      if (pcb_) tcp_recved(pcb_, static_cast<u16_t>(n));
      co_return n;
    }
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    if (fin_) co_return ErrEOF();
    if (!pcb_) co_return Gone();
    const bool woken = co_await Wait(read_wake_, read_deadline_);
    if (!woken) co_return ErrTimeout();
  }
}

network::Task<Error> LwipConn::WaitReadable() {
  while (!unread_ && !fin_ && pcb_ && !closed_.load(std::memory_order_acquire)) {
    const bool woken = co_await Wait(read_wake_, read_deadline_);
    if (!woken) co_return ErrTimeout();
  }
  co_return Error{};
}

network::Task<Error> LwipConn::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    if (!pcb_) co_return Gone();
    if (write_closed_) co_return network::ErrBrokenPipe();
    const size_t room = std::min<size_t>(tcp_sndbuf(pcb_), kLwipChunk);
    err_t err = ERR_MEM;
    size_t n = 0;
    if (room > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
      n = std::min(room, data.size());
      err = tcp_write(pcb_, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    }
    if (err == ERR_OK) {
      data = data.subspan(n);
      continue;
    }
    if (err != ERR_MEM) co_return Wrap("tcp write", network::ErrConnReset());
    // Full: send what is queued and go on when the peer acknowledges.
    tcp_output(pcb_);
    const bool woken = co_await Wait(write_wake_, write_deadline_);
    if (!woken) co_return ErrTimeout();
  }
  if (pcb_) tcp_output(pcb_);
  co_return Error{};
}

Error LwipConn::CloseWrite() {
  if (!network::OnThreadOf(executor_)) return network::ErrUnsupported();
  if (!pcb_) return Gone();
  if (write_closed_) return {};
  write_closed_ = true;
  if (tcp_shutdown(pcb_, 0, 1) != ERR_OK) return Wrap("tcp shutdown", network::ErrConnReset());
  // Both ways ended (see OnRecv).
  if (fin_) Detach();
  return {};
}

Error LwipConn::SetReadDeadline(network::TimePoint at) {
  read_deadline_ = at;
  read_wake_.cancel();
  return {};
}

Error LwipConn::SetWriteDeadline(network::TimePoint at) {
  write_deadline_ = at;
  write_wake_.cancel();
  return {};
}

void LwipConn::Release(bool reset) {
  if (unread_) {
    pbuf_free(unread_);
    unread_ = nullptr;
  }
  tcp_pcb* pcb = pcb_;
  if (!pcb) return Detach();
  Detach();
  // A graceful close that lwIP cannot queue now becomes a reset, so that
  // the client never waits for a FIN that does not come.
  if (reset || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

Error LwipConn::Close() {
  if (closed_.exchange(true)) return {};
  // The pcb belongs to the lwIP thread, and lwIP must not be closing it
  // from inside one of its own calls: the release always runs later.
  auto self = std::static_pointer_cast<LwipConn>(shared_from_this());
  boost::asio::post(executor_, [self] { self->Release(self->ResetsOnClose()); });
  return {};
}

}  // namespace quorlane::tun
