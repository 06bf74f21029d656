// A TCP connection that the user-space stack (lwIP) terminated, as a stream
// connection. It lives on the lwIP thread, as its pcb does. Received
// segments stay in lwIP's buffers until read, and the window opens only by
// what was read (tcp_recved), so a slow reader slows the sender; writes go
// into lwIP's send buffer as far as it has room and wait for the peer's
// acknowledgements for the rest.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/common/network/conn.h"

struct tcp_pcb;
struct pbuf;

namespace quorlane::tun {

class LwipConn final : public network::Conn, public network::ResetOnClose {
 public:
  // Takes over `pcb`'s callbacks. `local` is the address the client
  // dialled, `remote` the client's own.
  static std::shared_ptr<LwipConn> Attach(tcp_pcb* pcb, const network::Executor& executor, network::Socksaddr local,
                                          network::Socksaddr remote);
  ~LwipConn() override;

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WaitReadable() override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return local_; }
  network::Socksaddr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint at) override;
  network::Executor GetExecutor() const override { return executor_; }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;

  void SetResetOnClose() override { reset_.store(true, std::memory_order_release); }
  bool ResetsOnClose() const override { return reset_.load(std::memory_order_acquire); }

 private:
  LwipConn(tcp_pcb* pcb, const network::Executor& executor, network::Socksaddr local, network::Socksaddr remote);
  // The lwIP thread only.
  static signed char OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, signed char err);
  static signed char OnSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static void OnError(void* arg, signed char err);
  // Ends the tie to the pcb: gracefully, or with a reset.
  void Release(bool reset);
  void Detach();
  // Waits on `wake` until it is cancelled or `deadline` passes; false on
  // the deadline.
  network::Task<bool> Wait(boost::asio::steady_timer& wake, network::TimePoint deadline);
  // The error a read or write meets once the pcb is gone.
  Error Gone() const;

  tcp_pcb* pcb_;
  network::Executor executor_;
  network::Socksaddr local_;
  network::Socksaddr remote_;
  // Received and not read yet.
  pbuf* unread_ = nullptr;
  bool fin_ = false;
  bool write_closed_ = false;
  // Set when lwIP dropped the pcb (a reset from the peer, an abort).
  Error lost_;
  boost::asio::steady_timer read_wake_;
  boost::asio::steady_timer write_wake_;
  network::TimePoint read_deadline_ = network::kNoDeadline;
  network::TimePoint write_deadline_ = network::kNoDeadline;
  std::atomic<bool> reset_{false};
  std::atomic<bool> closed_{false};
  // Holds the connection while lwIP may call it back.
  std::shared_ptr<LwipConn> self_;
};

}  // namespace quorlane::tun
