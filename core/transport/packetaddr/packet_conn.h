// The packet-address encoding: UDP carried over one proxied flow to a
// reserved destination, each datagram led by its own address (type 1 for
// IPv4 or 2 for IPv6, the address, the port), so one flow reaches any
// number of peers. Domain names have no form here.
#pragma once

#include <span>
#include <string_view>

#include "core/common/network/conn.h"

namespace quorlane::packetaddr {

// The reserved destination name; its port is 0.
inline constexpr std::string_view kMagicName = "sp.packet-addr.v2fly.arpa";
network::Socksaddr MagicDestination();
bool IsMagicDestination(const network::Socksaddr& destination);

inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrIPv6 = 2;
// Type, an IPv6 address, port.
inline constexpr size_t kMaxAddressLength = 1 + 16 + 2;

// Writes the address of `addr` (an IP address) into `out`; returns its
// length, 0 for a domain name.
size_t PutAddress(std::byte* out, const network::Socksaddr& addr);
// Parses the address at the front of `in`; sets `consumed`. Errors:
// "packetaddr: short address", "packetaddr: unknown address type N".
Result<network::Socksaddr> ParseAddress(std::span<const std::byte> in, size_t& consumed);

// A flow to the reserved destination seen as datagrams to and from their
// own addresses.
class PacketConn final : public network::WrapperPacketConn {
 public:
  explicit PacketConn(network::PacketConnPtr upstream);
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  // A domain destination fails with "packetaddr: domain destination is not supported".
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
};

}  // namespace quorlane::packetaddr
