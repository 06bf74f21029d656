/*
 * Makes one non-blocking system call per function on a UdpPacketConn's descriptor and sorts the
 * outcome three ways: a result, an error, or nothing when the call would have waited. Nothing is
 * retried or remembered here, so the caller decides when to come back.
 */
#include "core/common/network/udp_try.h"

#include <sys/socket.h>

#include <cerrno>

namespace quorlane::network {
namespace {

using boost::asio::ip::udp;

// A call interrupted by a signal moved no datagram, so it counts as one that would wait.
bool WouldWait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

std::optional<Result<Socksaddr>> TryReadPacket(UdpPacketConn& conn, Buffer& buffer) {
  if (conn.IsClosed()) return Result<Socksaddr>(ErrClosed());
  auto space = buffer.FreeSpace();
  udp::endpoint from;
  socklen_t from_len = socklen_t(from.capacity());
  const ssize_t n =
      ::recvfrom(conn.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT, from.data(), &from_len);
  if (n < 0) {
    if (WouldWait(errno)) return std::nullopt;
    return Result<Socksaddr>(FromErrno(errno));
  }
  from.resize(from_len);
  // An empty datagram is valid: n is 0, the buffer stays as it was and the sender is still
  // returned.
  buffer.Extend(size_t(n));
  return Result<Socksaddr>(Socksaddr::FromEndpoint(from).Unmap());
}

std::optional<Error> TryWritePacket(UdpPacketConn& conn, Buffer& buffer, const Socksaddr& destination) {
  if (conn.IsClosed()) return ErrClosed();
  if (!destination.IsIP()) return Error::New("write to " + destination.String() + ": not an IP address");
  udp::endpoint to = destination.UdpEndpoint();
  if (conn.LocalAddr().Addr().is_v6() && to.address().is_v4())
    to = udp::endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, to.address().to_v4()), to.port());
  const ssize_t n = ::sendto(conn.socket().native_handle(), buffer.Data(), buffer.Len(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             to.data(), socklen_t(to.size()));
  if (n >= 0) return Error{};
  if (WouldWait(errno)) return std::nullopt;
  return FromErrno(errno);
}

}  // namespace quorlane::network
