// Where a transparently proxied connection or datagram was going before the
// packet filter turned it to us: the conntrack entry of a redirected
// connection, and the control message the kernel attaches to a datagram
// received on a transparent socket.
#pragma once

#include <cstddef>
#include <span>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::redirect {

// The destination a NAT redirect replaced, from the socket's conntrack
// entry (SO_ORIGINAL_DST, or its IPv6 form on an IPv6 socket).
Result<network::Socksaddr> GetOriginalDestination(int fd, bool ipv6);

// The destination carried by an IP_ORIGDSTADDR or IPV6_ORIGDSTADDR control
// message in `control`, a datagram's ancillary data as recvmsg returned it.
// IPv4-mapped addresses come back as IPv4.
Result<network::Socksaddr> GetOriginalDestinationFromOOB(std::span<const std::byte> control);

}  // namespace quorlane::redirect
