/*
 * Translates between UDP-over-TCP headers and bytes without keeping any state. Both parsers first
 * ask AddressPrefixLength whether the whole address has arrived, and only then let the SOCKS
 * parser read it. A caller that gets 0 retries from the same front byte with more data.
 */
#include "core/transport/uot/codec.h"

namespace quorlane::uot {

Result<size_t> AddressPrefixLength(std::span<const std::byte> data) {
  if (data.empty()) return size_t{0};
  size_t need = 0;
  switch (static_cast<uint8_t>(data[0])) {
    case socks::kAddrIPv4:
      need = 7;
      break;
    case socks::kAddrIPv6:
      need = 19;
      break;
    case socks::kAddrDomain:
      if (data.size() < 2) return size_t{0};
      // Type byte, length byte, name and two port bytes: an 11-character name needs 2 + 11 + 2 =
      // 15. The size check above guards the read of data[1].
      need = 2 + static_cast<uint8_t>(data[1]) + 2;
      break;
    default:
      return Error::New("unknown address type " + std::to_string(static_cast<uint8_t>(data[0])));
  }
  return data.size() < need ? size_t{0} : need;
}

Result<size_t> ParseRequest(std::span<const std::byte> data, Request& out) {
  if (data.empty()) return size_t{0};
  auto flag = static_cast<uint8_t>(data[0]);
  if (flag > 1) return Error::New("bad connect flag " + std::to_string(flag));
  QL_ASSIGN_OR_RETURN(size_t need, AddressPrefixLength(data.subspan(1)));
  if (need == 0) return size_t{0};
  size_t consumed = 0;
  QL_ASSIGN_OR_RETURN(out.destination, socks::ParseAddress(data.subspan(1, need), consumed));
  out.connect = flag == 1;
  return 1 + consumed;
}

size_t PutRequest(std::span<std::byte, kMaxRequestLength> out, const Request& request) {
  out[0] = std::byte{request.connect ? uint8_t{1} : uint8_t{0}};
  socks::PutAddress(out.data() + 1, request.destination);
  return 1 + socks::AddressLength(request.destination);
}

Result<size_t> ParseFrameHeader(std::span<const std::byte> data, bool with_address, FrameHeader& out) {
  size_t at = 0;
  if (with_address) {
    QL_ASSIGN_OR_RETURN(size_t need, AddressPrefixLength(data));
    if (need == 0) return size_t{0};
    size_t consumed = 0;
    QL_ASSIGN_OR_RETURN(out.address, socks::ParseAddress(data.first(need), consumed));
    at = consumed;
  }
  // The address may already be stored in out when this returns 0, so out counts only after a
  // non-zero result.
  if (data.size() < at + 2) return size_t{0};
  // Big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300.
  out.length = static_cast<size_t>(static_cast<uint8_t>(data[at])) << 8 | static_cast<uint8_t>(data[at + 1]);
  return at + 2;
}

size_t FrameHeaderLength(const network::Socksaddr* address) {
  if (!address) return 2;
  size_t n = socks::AddressLength(*address);
  return n == 0 ? 0 : n + 2;
}

void PutFrameHeader(std::byte* out, const network::Socksaddr* address, size_t length) {
  size_t at = 0;
  if (address) {
    socks::PutAddress(out, *address);
    at = socks::AddressLength(*address);
  }
  // Only 16 bits are written, so the caller must keep length within kMaxPayload.
  out[at] = std::byte(length >> 8);
  out[at + 1] = std::byte(length & 0xFF);
}

}  // namespace quorlane::uot
