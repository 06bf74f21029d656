// Runs of datagrams moved in one system call on a plain UDP socket
// (recvmmsg, sendmmsg): a server loop reads what is queued in one call
// and writes the replies its handlers produced in another. Neither ever
// waits; both are used only from the socket's own thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <vector>

#include "core/common/network/udp_conn.h"

namespace quorlane::network {

inline constexpr size_t kUdpBatchMax = 32;

class UdpReceiveBatch {
 public:
  // Each datagram gets a buffer of `buffer_size` bytes.
  explicit UdpReceiveBatch(size_t buffer_size) : buffer_size_(buffer_size) {}

  // Reads the datagrams queued on `conn` without waiting, as many as the
  // batch holds: their number (0 when none is queued) or the socket's
  // error. The batch holds one datagram at first and grows, up to
  // kUdpBatchMax, while reads fill it.
  Result<size_t> TryRead(UdpPacketConn& conn);

  // The i-th datagram of the last read; a handler may move the buffer
  // away (the next read takes another).
  Buffer& Datagram(size_t i) { return buffers_[i]; }
  Socksaddr Source(size_t i) const;

 private:
  size_t buffer_size_;
  size_t capacity_ = 1;
  std::array<Buffer, kUdpBatchMax> buffers_;
  std::array<sockaddr_storage, kUdpBatchMax> sources_{};
  std::array<mmsghdr, kUdpBatchMax> headers_{};
  std::array<iovec, kUdpBatchMax> vectors_{};
};

class UdpSendBatch {
 public:
  // Datagrams longer than this are sent on their own.
  static constexpr size_t kSlotSize = 2048;

  // Copies `data` for `destination` into the batch; false when it does
  // not fit (the batch is full, `data` is too long or `destination` is no
  // IP address), and the caller sends it otherwise.
  bool Add(const UdpPacketConn& conn, std::span<const std::byte> data, const Socksaddr& destination);
  bool Empty() const { return count_ == 0; }

  // Sends the batch and empties it. A datagram the socket refuses goes to
  // `failed(destination, error)`; those it has no room for now go to
  // `deferred(data, destination)`.
  template <typename Failed, typename Deferred>
  void Flush(UdpPacketConn& conn, Failed&& failed, Deferred&& deferred) {
    size_t sent = 0;
    while (sent < count_) {
      const int n = SendSome(conn, sent);
      if (n > 0) {
        sent += size_t(n);
        continue;
      }
      const int err = errno;
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        for (; sent < count_; ++sent) deferred(Slot(sent), destinations_[sent]);
        break;
      }
      if (n < 0 && err == EINTR) continue;
      failed(destinations_[sent], n < 0 ? FromErrno(err) : ErrClosed());
      ++sent;
    }
    count_ = 0;
  }

 private:
  int SendSome(UdpPacketConn& conn, size_t from);
  std::span<const std::byte> Slot(size_t i) const {
    return {slots_.data() + i * kSlotSize, size_t(vectors_[i].iov_len)};
  }

  size_t count_ = 0;
  std::vector<std::byte> slots_;  // kUdpBatchMax slots, made on first use
  std::array<Socksaddr, kUdpBatchMax> destinations_;
  std::array<boost::asio::ip::udp::endpoint, kUdpBatchMax> endpoints_;
  std::array<mmsghdr, kUdpBatchMax> headers_{};
  std::array<iovec, kUdpBatchMax> vectors_{};
};

}  // namespace quorlane::network
