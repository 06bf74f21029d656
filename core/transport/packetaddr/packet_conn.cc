/*
 * Puts each UDP datagram's own address in front of its payload, so that a single flow to one
 * reserved name can serve many peers. WritePacket encodes the destination with PutAddress and
 * sends to that name; ReadPacket decodes the source with ParseAddress and strips it. PutAddress
 * and ParseAddress must agree on the layout: a type byte, the address bytes, then the port with
 * its high byte first.
 */
#include "core/transport/packetaddr/packet_conn.h"

#include <array>
#include <cstring>
#include <string>

namespace quorlane::packetaddr {

network::Socksaddr MagicDestination() { return network::Socksaddr::FromFqdn(kMagicName, 0); }

// Only the name decides; the port is not looked at.
bool IsMagicDestination(const network::Socksaddr& destination) {
  return destination.IsFqdn() && destination.Fqdn() == kMagicName;
}

// `out` must have room for kMaxAddressLength bytes, as nothing is checked here. An IPv4 address
// takes 1 + 4 + 2 = 7 bytes and an IPv6 one 1 + 16 + 2 = 19.
size_t PutAddress(std::byte* out, const network::Socksaddr& addr) {
  if (!addr.IsIP()) return 0;
  // An IPv4 address mapped into IPv6 is written in the short IPv4 form.
  network::Socksaddr ip = addr.Unmap();
  size_t n;
  if (ip.IsIPv4()) {
    out[0] = std::byte{kAddrIPv4};
    auto bytes = ip.Addr().to_v4().to_bytes();
    std::memcpy(out + 1, bytes.data(), bytes.size());
    n = 1 + bytes.size();
  } else {
    out[0] = std::byte{kAddrIPv6};
    auto bytes = ip.Addr().to_v6().to_bytes();
    std::memcpy(out + 1, bytes.data(), bytes.size());
    n = 1 + bytes.size();
  }
  out[n] = static_cast<std::byte>(ip.Port() >> 8);
  out[n + 1] = static_cast<std::byte>(ip.Port() & 0xFF);
  return n + 2;
}

Result<network::Socksaddr> ParseAddress(std::span<const std::byte> in, size_t& consumed) {
  if (in.empty()) return Error::New("packetaddr: short address");
  uint8_t type = std::to_integer<uint8_t>(in[0]);
  size_t size;
  if (type == kAddrIPv4) {
    size = 4;
  } else if (type == kAddrIPv6) {
    size = 16;
  } else {
    return Error::New("packetaddr: unknown address type " + std::to_string(type));
  }
  // The type byte, address and port must all be present, so IPv4 needs at least 7 bytes; this
  // check covers the fixed-size copies and the port bytes below. `consumed` is set only on
  // success.
  if (in.size() < 1 + size + 2) return Error::New("packetaddr: short address");
  boost::asio::ip::address addr;
  if (size == 4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), in.data() + 1, size);
    addr = boost::asio::ip::address_v4(bytes);
  } else {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in.data() + 1, size);
    addr = boost::asio::ip::address_v6(bytes);
  }
  // The bytes 0x01 and 0xBB give 256 + 187 = 443.
  auto port = static_cast<uint16_t>((std::to_integer<unsigned>(in[1 + size]) << 8) |
                                    std::to_integer<unsigned>(in[2 + size]));
  consumed = 1 + size + 2;
  return network::Socksaddr(addr, port);
}

PacketConn::PacketConn(network::PacketConnPtr upstream) : WrapperPacketConn(std::move(upstream)) {
  // Both directions change the datagram's bytes, so neither may be marked as passing through
  // unchanged.
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Result<network::Socksaddr>> PacketConn::ReadPacket(network::Buffer& buffer) {
  for (;;) {
    size_t before = buffer.Len();
    auto read = co_await upstream_->ReadPacket(buffer);
    if (!read) co_return read.error();
    auto datagram = buffer.Bytes().subspan(before);
    size_t consumed = 0;
    auto source = ParseAddress(datagram, consumed);
    if (!source) {
      // A datagram without a valid address is dropped, as noise on a socket.
      buffer.Truncate(before);
      continue;
    }
    // Advance cuts from the front of the buffer, which is right only when the datagram begins
    // there; otherwise it would remove bytes the caller already had.
    if (before == 0) {
      buffer.Advance(consumed);
      co_return *source;
    }
    // The address goes; the payload moves up to where the datagram began.
    std::memmove(datagram.data(), datagram.data() + consumed, datagram.size() - consumed);
    // With 100 bytes held before, a datagram of 207 and an address of 7, the buffer ends at 100 +
    // 207 - 7 = 300.
    buffer.Truncate(before + datagram.size() - consumed);
    co_return *source;
  }
}

network::Task<Error> PacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  // This also ensures that PutAddress, which returns 0 for anything but an IP address, gives a
  // real length below.
  if (!destination.IsIP()) co_return Error::New("packetaddr: domain destination is not supported");
  std::array<std::byte, kMaxAddressLength> address;
  size_t n = PutAddress(address.data(), destination);
  network::Socksaddr magic = MagicDestination();
  // With enough room in front the address goes in place without copying the payload, and the
  // caller's buffer is changed; the other path leaves it as it was.
  if (buffer.Start() >= n) {
    std::memcpy(buffer.ExtendHeader(n).data(), address.data(), n);
    co_return co_await upstream_->WritePacket(buffer, magic);
  }
  // No room in front: copy once into a buffer that has it.
  network::Buffer framed = network::Buffer::Copy(buffer.Bytes(), network::kPacketHeadroom);
  std::memcpy(framed.ExtendHeader(n).data(), address.data(), n);
  co_return co_await upstream_->WritePacket(framed, magic);
}

}  // namespace quorlane::packetaddr
