// The SOCKS5 address form (RFC 1928): type, address or length-prefixed
// name, port. Shadowsocks, the multiplexer and UDP-over-TCP write their
// destinations in it too, so it sits below every protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/error.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::socks {

inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrDomain = 3;
inline constexpr uint8_t kAddrIPv6 = 4;

// The longest SOCKS5 address: type, length byte, 255 name bytes, port.
inline constexpr size_t kMaxAddressLength = 1 + 1 + 255 + 2;

// Bytes the SOCKS5 form of `addr` takes (a name longer than 255 bytes is
// not representable and gives 0).
size_t AddressLength(const network::Socksaddr& addr);
// Writes the SOCKS5 form into `out` (at least AddressLength bytes).
void PutAddress(std::byte* out, const network::Socksaddr& addr);
// Reads a SOCKS5 address from the stream. A name that is an IP literal
// ("127.0.0.1", "::1") is that address, as in every parser below.
network::Task<Result<network::Socksaddr>> ReadAddress(network::BufferedConn& conn);
// Parses a SOCKS5 address at the front of `data`; sets `consumed`.
Result<network::Socksaddr> ParseAddress(std::span<const std::byte> data, size_t& consumed);

}  // namespace quorlane::socks
