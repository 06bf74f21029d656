// Plain UDP sockets: UdpPacketConn sends to any address, UdpConn is a
// connected socket read and written one datagram at a time.
#pragma once

#include <atomic>
#include <optional>
#include <boost/asio/ip/udp.hpp>

#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/common/network/deadline.h"

namespace quorlane::network {

// Lets threads other than a socket's own send on it without waiting while
// its own thread may close it: a sender counts itself in before it looks
// at the closed flag, and the close waits for the senders counted in, so
// a send never reaches a descriptor number that was closed and reused.
class AnywhereSenders {
 public:
  bool Enter(const std::atomic<bool>& closed) {
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (!closed.load(std::memory_order_seq_cst)) return true;
    Leave();
    return false;
  }
  void Leave() { count_.fetch_sub(1, std::memory_order_release); }
  // Called after the closed flag is set.
  void WaitIdle() const;

 private:
  std::atomic<int> count_{0};
};

class UdpPacketConn final : public PacketConn, public SegmentedPacketConn {
 public:
  using Socket = boost::asio::ip::udp::socket;
  static std::shared_ptr<UdpPacketConn> Make(Socket socket);
  explicit UdpPacketConn(Socket socket);
  ~UdpPacketConn() override;

  Task<Result<Socksaddr>> ReadPacket(Buffer& buffer) override;
  // ReadPacket that also returns the datagram's control data (the
  // ancillary messages a socket option asked for) in `control`.
  struct ControlRead {
    Socksaddr source;
    size_t control_len = 0;
  };
  Task<Result<ControlRead>> ReadPacketWithControl(Buffer& buffer, std::span<std::byte> control);
  // Only IP destinations; an IPv4 destination on an IPv6 socket is mapped.
  Task<Error> WritePacket(Buffer& buffer, const Socksaddr& destination) override;
  Task<Error> WaitReadable() override;
  Error Close() override;
  Socksaddr LocalAddr() const override { return local_; }
  Error SetReadDeadline(TimePoint at) override;
  Error SetWriteDeadline(TimePoint at) override;
  Executor GetExecutor() const override { return executor_; }

  // Runs of datagrams in one system call (UDP GSO and GRO where the
  // kernel has them, one datagram at a time where not).
  Task<Error> WriteSegments(std::span<const std::byte> data, size_t segment, const Socksaddr& destination) override;
  size_t MaxSegments() const override { return 64; }
  Task<Result<Socksaddr>> ReadSegments(Buffer& buffer, size_t& segment) override;

  Socket& socket() { return socket_; }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Sends a datagram from any thread when the socket takes it at once:
  // its result, or nothing when the send would wait (or the socket is
  // closed), and the caller writes it on the socket's own thread.
  std::optional<Error> TrySendAnywhere(std::span<const std::byte> data, const Socksaddr& destination);

 private:
  Result<boost::asio::ip::udp::endpoint> Destination(const Socksaddr& destination) const;

  Executor executor_;
  Socket socket_;
  Socksaddr local_;
  bool v6_ = false;
  // Segmentation offload: untried, on, or refused by the kernel.
  enum class Offload : uint8_t { kUntried, kOn, kOff };
  Offload gso_ = Offload::kUntried, gro_ = Offload::kUntried;
  std::atomic<bool> closed_{false};
  AnywhereSenders senders_;
  OperationDeadline read_deadline_;
  OperationDeadline write_deadline_;
};

class UdpConn final : public Conn {
 public:
  using Socket = boost::asio::ip::udp::socket;
  static std::shared_ptr<UdpConn> Make(Socket socket);
  explicit UdpConn(Socket socket);
  ~UdpConn() override;

  // One datagram per read.
  Task<Result<size_t>> Read(std::span<std::byte> out) override;
  // One datagram per write.
  Task<Error> Write(std::span<const std::byte> data) override;
  Task<Error> WaitReadable() override;
  Error Close() override;
  Socksaddr LocalAddr() const override { return local_; }
  Socksaddr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(TimePoint at) override;
  Error SetWriteDeadline(TimePoint at) override;
  Executor GetExecutor() const override { return executor_; }

  Socket& socket() { return socket_; }
  // Writes a datagram from any thread when the socket takes it at once,
  // as UdpPacketConn::TrySendAnywhere.
  std::optional<Error> TryWriteAnywhere(std::span<const std::byte> data);

 private:
  Executor executor_;
  Socket socket_;
  Socksaddr local_;
  Socksaddr remote_;
  std::atomic<bool> closed_{false};
  AnywhereSenders senders_;
  OperationDeadline read_deadline_;
  OperationDeadline write_deadline_;
};

// An unconnected UDP socket bound to `bind` (port 0 for any).
Result<std::shared_ptr<UdpPacketConn>> ListenUdp(const Executor& executor, Socksaddr bind);
// A UDP socket connected to an IP destination.
Result<std::shared_ptr<UdpConn>> DialUdp(const Executor& executor, Socksaddr destination);

// Uses a datagram stream connection (a connected socket) as a packet
// connection that sends every datagram to its peer and reports every
// datagram as coming from `remote`.
PacketConnPtr NewBindPacketConn(ConnPtr conn, Socksaddr remote);

}  // namespace quorlane::network
