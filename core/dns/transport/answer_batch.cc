/*
 * Drains the datagrams waiting on a UDP socket without blocking, after preparing buffers and
 * headers anew for each call.
 */
#include "core/dns/transport/answer_batch.h"

#include <cerrno>

#include "core/common/network/errors.h"

namespace quorlane::dns {

std::optional<Result<size_t>> AnswerBatch::TryRead(network::UdpConn& socket) {
  // Headroom counts twice, for both ends: size 512 and headroom 64 ask for 641 bytes.
  const size_t wanted = size_ + 2 * headroom_ + 1;
  for (size_t i = 0; i < capacity_; ++i) {
    network::Buffer& buffer = buffers_[i];
    // A buffer is missing once the caller has moved it away, and too small after Resize raised the
    // size.
    if (!buffer || buffer.Capacity() < wanted) buffer = network::Buffer::Get(wanted);
    buffer.Reset(headroom_);
    vectors_[i] = {buffer.FreeSpace().data(), size_};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(socket.socket().native_handle(), headers_.data(), unsigned(capacity_), MSG_DONTWAIT,
                           nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return Result<size_t>(network::FromErrno(errno));
  }
  if (n == 0) return std::nullopt;
  for (int i = 0; i < n; ++i) buffers_[size_t(i)].Extend(headers_[size_t(i)].msg_len);
  // A full batch doubles the next one, 1, 2, 4, 8, then 16, where kMax stops it within the arrays.
  if (size_t(n) == capacity_ && capacity_ < kMax) capacity_ *= 2;
  return Result<size_t>(size_t(n));
}

}  // namespace quorlane::dns
