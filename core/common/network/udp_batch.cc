/*
 * Fills the message arrays for recvmmsg and sendmmsg and turns their results back into buffers,
 * addresses and counts. The arrays run in parallel: index i names the same datagram in each.
 */
#include "core/common/network/udp_batch.h"

#include <cerrno>
#include <cstring>

namespace quorlane::network {

using boost::asio::ip::udp;

Result<size_t> UdpReceiveBatch::TryRead(UdpPacketConn& conn) {
  if (conn.IsClosed()) return ErrClosed();
  for (size_t i = 0; i < capacity_; ++i) {
    Buffer& buffer = buffers_[i];
    // A buffer is taken only where a handler moved the last one away; the others are reset and
    // reused.
    if (!buffer) buffer = Buffer::Get(buffer_size_);
    buffer.Reset();
    auto space = buffer.FreeSpace();
    vectors_[i] = iovec{space.data(), space.size()};
    headers_[i].msg_hdr = msghdr{};
    headers_[i].msg_hdr.msg_name = &sources_[i];
    // The kernel overwrites this with the real address length, so it is set to the full size
    // before each read.
    headers_[i].msg_hdr.msg_namelen = sizeof sources_[i];
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(conn.socket().native_handle(), headers_.data(), unsigned(capacity_), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t(0);
    return FromErrno(errno);
  }
  for (int i = 0; i < n; ++i) buffers_[i].Extend(headers_[i].msg_len);
  // A full read suggests more is queued: 1 becomes 2, then 4, and so on up to 32.
  if (size_t(n) == capacity_ && capacity_ < kUdpBatchMax) capacity_ = std::min(kUdpBatchMax, capacity_ * 2);
  return size_t(n);
}

Socksaddr UdpReceiveBatch::Source(size_t i) const {
  udp::endpoint from;
  const socklen_t len = std::min<socklen_t>(headers_[i].msg_hdr.msg_namelen, socklen_t(from.capacity()));
  std::memcpy(from.data(), &sources_[i], len);
  from.resize(len);
  return Socksaddr::FromEndpoint(from).Unmap();
}

bool UdpSendBatch::Add(const UdpPacketConn& conn, std::span<const std::byte> data, const Socksaddr& destination) {
  if (count_ == kUdpBatchMax || data.size() > kSlotSize || !destination.IsIP()) return false;
  // Sized once to 32 * 2048 = 65536 bytes; growing it later would leave the pointers in vectors_
  // dangling.
  if (slots_.empty()) slots_.resize(kUdpBatchMax * kSlotSize);
  udp::endpoint& to = endpoints_[count_];
  to = destination.UdpEndpoint();
  // An IPv6 socket reaches an IPv4 peer through its v4-mapped address.
  if (conn.LocalAddr().Addr().is_v6() && to.address().is_v4())
    to = udp::endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, to.address().to_v4()), to.port());
  std::byte* slot = slots_.data() + count_ * kSlotSize;
  std::memcpy(slot, data.data(), data.size());
  vectors_[count_] = iovec{slot, data.size()};
  destinations_[count_] = destination;
  ++count_;
  return true;
}

int UdpSendBatch::SendSome(UdpPacketConn& conn, size_t from) {
  if (conn.IsClosed()) {
    // Flush reads errno after a negative result, so a closed socket has to leave one there.
    errno = EBADF;
    return -1;
  }
  for (size_t i = from; i < count_; ++i) {
    headers_[i].msg_hdr = msghdr{};
    headers_[i].msg_hdr.msg_name = endpoints_[i].data();
    headers_[i].msg_hdr.msg_namelen = socklen_t(endpoints_[i].size());
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  // Starts at the first unsent datagram: with 5 of 8 sent, it offers the 3 from index 5.
  return ::sendmmsg(conn.socket().native_handle(), headers_.data() + from, unsigned(count_ - from),
                    MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace quorlane::network
