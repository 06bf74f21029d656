// TcpConn: a plain TCP socket as a stream connection.
#pragma once

#include <atomic>
#include <optional>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/deadline.h"
#include "core/common/network/socket_census.h"

namespace quorlane::network {

class TcpConn final : public Conn, public ResetOnClose {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Takes a connected socket. Addresses the caller knows already (the
  // dialed destination, the peer an accept reported) are kept as given;
  // the others are asked of the system.
  static std::shared_ptr<TcpConn> Make(Socket socket, std::optional<Socksaddr> local = std::nullopt,
                                       std::optional<Socksaddr> remote = std::nullopt);
  TcpConn(Socket socket, std::optional<Socksaddr> local, std::optional<Socksaddr> remote);
  ~TcpConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> out) override;
  Task<Error> Write(std::span<const std::byte> data) override;
  Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  Task<Error> WaitReadable() override;
  // Waits until a write would not block.
  Task<Error> WaitWritable();
  Error Close() override;
  Socksaddr LocalAddr() const override { return local_; }
  Socksaddr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint at) override;
  Error SetWriteDeadline(TimePoint at) override;
  Executor GetExecutor() const override { return executor_; }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  void SetResetOnClose() override;
  bool ResetsOnClose() const override { return reset_on_close_.load(std::memory_order_acquire); }

  Socket& socket() { return socket_; }
  int NativeHandle() { return socket_.native_handle(); }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // An error of the socket after a failed native call (errno), closed-aware.
  Error NativeError(int errnum) const;
  // A relay of this socket splices on one thread rather than copying on
  // two: set where the kernel work of the socket's receive already runs on
  // a thread of ours (a connection turned around through the TUN device),
  // so a second copying thread adds a hand-off and two copies, not a core.
  void PreferSplice() { prefer_splice_ = true; }
  bool PrefersSplice() const { return prefer_splice_; }

 private:
  bool OnOwnThread() const;

  Executor executor_;
  Socket socket_;
  Socksaddr local_;
  Socksaddr remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reset_on_close_{false};
  bool prefer_splice_ = false;
  OperationDeadline read_deadline_;
  OperationDeadline write_deadline_;
};

// Connects to an IP destination; ends early when `ctx` ends.
Task<Result<std::shared_ptr<TcpConn>>> DialTcp(Context ctx, Socksaddr destination);

// Sends small writes at once on the TCP socket under `conn` (through TLS
// and other layers): a protocol's request header and a short first payload
// must not wait for the peer's delayed acknowledgement.
void SetNoDelay(Conn* conn);

}  // namespace quorlane::network
