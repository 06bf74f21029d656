// The answers queued on a UDP server's plain socket, read in one system
// call (recvmmsg) without waiting. Each lands in a pooled buffer with room
// around it, so that a forwarded answer goes back to its asker as it is.
// Used only on the socket's own executor, where it is closed.
#pragma once

#include <sys/socket.h>

#include <array>
#include <optional>

#include "core/common/network/udp_conn.h"

namespace quorlane::dns {

class AnswerBatch {
 public:
  static constexpr size_t kMax = 16;

  // `size` bytes of room per answer, `headroom` in front of each.
  AnswerBatch(size_t size, size_t headroom) : size_(size), headroom_(headroom) {}
  // Later reads take answers of up to `size` bytes.
  void Resize(size_t size) { size_ = size; }
  // The number of answers read (at least one), nothing when none is
  // queued, or the socket's error.
  std::optional<Result<size_t>> TryRead(network::UdpConn& socket);
  // The i-th answer of the last read; its buffer may be moved away.
  network::Buffer& Answer(size_t i) { return buffers_[i]; }

 private:
  size_t size_;
  size_t headroom_;
  // Grows while reads fill it, so a quiet socket costs one buffer.
  size_t capacity_ = 1;
  std::array<network::Buffer, kMax> buffers_;
  std::array<mmsghdr, kMax> headers_{};
  std::array<iovec, kMax> vectors_{};
};

}  // namespace quorlane::dns
