/*
 * Recovers the address through getsockopt or by walking control messages, and both routes end in
 * FromSockaddr, which turns a raw sockaddr into a Socksaddr. Failure comes back as an error
 * Result: the errno of the call, or a fixed text when no message matches. Nothing is kept between
 * calls.
 */
#include "core/common/redirect/original_destination.h"

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/udp.hpp>

namespace quorlane::redirect {

namespace {

// The IPv6 counterpart of SO_ORIGINAL_DST (ip6_tables.h), whose header
// does not build in C++.
constexpr int kIP6TSoOriginalDst = 80;

// The bytes are copied first and resize then sets the length; `size` must fit the endpoint's
// storage.
network::Socksaddr FromSockaddr(const void* data, size_t size) {
  boost::asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), data, size);
  endpoint.resize(size);
  return network::Socksaddr::FromEndpoint(endpoint).Unmap();
}

}  // namespace

Result<network::Socksaddr> GetOriginalDestination(int fd, bool ipv6) {
  sockaddr_storage addr{};
  socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const int level = ipv6 ? SOL_IPV6 : SOL_IP;
  const int name = ipv6 ? kIP6TSoOriginalDst : SO_ORIGINAL_DST;
  if (::getsockopt(fd, level, name, &addr, &len) != 0) return ErrnoError(errno);
  return FromSockaddr(&addr, len);
}

Result<network::Socksaddr> GetOriginalDestinationFromOOB(std::span<const std::byte> control) {
  // Walked by hand rather than with CMSG_NXTHDR, whose end check reads the
  // next header before it knows that one is there.
  const std::byte* at = control.data();
  size_t left = control.size();
  while (left >= sizeof(cmsghdr)) {
    cmsghdr header;
    // Copied out because a byte span promises no alignment for cmsghdr.
    std::memcpy(&header, at, sizeof header);
    // cmsg_len counts the header too, so a smaller value would wrap payload_len below.
    if (header.cmsg_len < sizeof(cmsghdr) || header.cmsg_len > left) break;
    const std::byte* payload = at + CMSG_LEN(0);
    const size_t payload_len = header.cmsg_len - CMSG_LEN(0);
    if (header.cmsg_level == SOL_IP && header.cmsg_type == IP_ORIGDSTADDR && payload_len >= sizeof(sockaddr_in))
      return FromSockaddr(payload, sizeof(sockaddr_in));
    if (header.cmsg_level == SOL_IPV6 && header.cmsg_type == IPV6_ORIGDSTADDR && payload_len >= sizeof(sockaddr_in6))
      return FromSockaddr(payload, sizeof(sockaddr_in6));
    const size_t step = CMSG_ALIGN(header.cmsg_len);
    // The last message may lack its padding: on 64-bit, length 20 steps 24, and with 20 bytes left
    // the subtraction would wrap.
    if (step >= left) break;
    at += step;
    left -= step;
  }
  return Error::New("missing original destination in control data");
}

}  // namespace quorlane::redirect
