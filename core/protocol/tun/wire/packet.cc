/*
 * Parses an IP packet in place and rewrites its addresses and ports without summing the payload
 * again. Parse sets the offsets and lengths that the other methods of Packet rely on, so it must
 * have returned true first. Rewrite gathers the difference between new and old words and applies
 * it to each checksum that covers them. The free functions give the sums and the address
 * conversions.
 */
#include "core/protocol/tun/wire/packet.h"

namespace quorlane::tun {

// Does not fold, so the caller may chain calls, but only the last piece may have an odd length.
// From 0 there is room for 65536 bytes: 32768 words of 0xffff stay below 2^32.
uint32_t ChecksumAdd(uint32_t sum, const uint8_t* data, size_t len) {
  size_t i = 0;
  for (; i + 1 < len; i += 2) sum += Load16(data + i);
  if (i < len) sum += static_cast<uint32_t>(data[i]) << 8;
  return sum;
}

// The result is not inverted; a checksum field needs its complement.
uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

namespace {

// Replaces `len` bytes at `at` by `with`, adding the difference to the
// one's-complement accumulator `delta` (the sum of the new words less the
// old ones).
void Replace(uint8_t* at, const uint8_t* with, size_t len, uint32_t& delta) {
  // Runs before the move, while the old words are still there; `len` must be even.
  for (size_t i = 0; i < len; i += 2) {
    delta += static_cast<uint16_t>(~Load16(at + i));
    delta += Load16(with + i);
  }
  std::memmove(at, with, len);
}

// If a word goes from 1 to 2, delta is 0xfffe + 2 = 0x10000, folded to 1, and checksum 0xabcd
// becomes 0xabcc.
void Apply(uint8_t* checksum, uint32_t delta) {
  uint32_t sum = static_cast<uint16_t>(~Load16(checksum));
  Store16(checksum, static_cast<uint16_t>(~ChecksumFold(sum + ChecksumFold(delta))));
}

// The field holds a plain sum here, so the same delta turns 0x5432 into 0x5433.
void ApplyPartial(uint8_t* checksum, uint32_t delta) {
  Store16(checksum, ChecksumFold(Load16(checksum) + ChecksumFold(delta)));
}

}  // namespace

// After false the fields may be half set and must not be used. True says nothing about the
// transport header's length, which callers check themselves.
bool Packet::Parse(std::span<uint8_t> data) {
  if (data.size() < 20) return false;
  data_ = data.data();
  const uint8_t version = data_[0] >> 4;
  if (version == 4) {
    v6_ = false;
    const size_t ihl = (data_[0] & 0x0f) * 4u;
    // The length comes from the header, so bytes after the packet's end in the buffer are left
    // out.
    len_ = Load16(data_ + 2);
    if (ihl < 20 || len_ < ihl || len_ > data.size()) return false;
    // Fragments carry no complete transport header to rewrite.
    if (Load16(data_ + 6) & 0x3fff) return false;
    proto_ = data_[9];
    l4_ = ihl;
    return true;
  }
  if (version == 6) {
    if (data.size() < 40) return false;
    v6_ = true;
    len_ = 40u + Load16(data_ + 4);
    if (len_ > data.size()) return false;
    proto_ = data_[6];
    l4_ = 40;
    return proto_ == kProtoTCP || proto_ == kProtoUDP || proto_ == kProtoICMPv6;
  }
  return false;
}

// For IPv4 the last 12 bytes stay zero, which the 16-byte comparison of IPBytes depends on.
IPBytes Packet::SrcBytes() const {
  IPBytes out;
  std::memcpy(out.bytes, Src(), AddrLen());
  return out;
}

IPBytes Packet::DstBytes() const {
  IPBytes out;
  std::memcpy(out.bytes, Dst(), AddrLen());
  return out;
}

// `src` may point at this packet's destination field, but `dst` must not point at its source
// field, which is overwritten first.
void Packet::Rewrite(const uint8_t* src, uint16_t sport, const uint8_t* dst, uint16_t dport, bool partial_checksum) {
  uint32_t addr_delta = 0;
  Replace(data_ + (v6_ ? 8 : 12), src, AddrLen(), addr_delta);
  Replace(data_ + (v6_ ? 24 : 16), dst, AddrLen(), addr_delta);
  uint8_t ports[4];
  Store16(ports, sport);
  Store16(ports + 2, dport);
  // TCP and UDP checksums cover the addresses through the pseudo header, so their delta starts
  // from that of the addresses and then takes in the ports.
  uint32_t l4_delta = addr_delta;
  Replace(L4(), ports, 4, l4_delta);
  if (!v6_) Apply(data_ + 10, addr_delta);
  if (partial_checksum) {
    if (proto_ == kProtoTCP || proto_ == kProtoUDP) ApplyPartial(L4() + (proto_ == kProtoTCP ? 16 : 6), addr_delta);
  } else if (proto_ == kProtoTCP) {
    Apply(L4() + 16, l4_delta);
  } else if (proto_ == kProtoUDP) {
    uint8_t* sum = L4() + 6;
    // Zero means "no checksum" for UDP over IPv4; a computed zero is sent
    // as all ones.
    if (v6_ || Load16(sum) != 0) {
      Apply(sum, l4_delta);
      if (Load16(sum) == 0) Store16(sum, 0xffff);
    }
  }
}

network::Socksaddr::Address FromBytes(const IPBytes& bytes, bool v6) {
  if (!v6) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.bytes, 4);
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), bytes.bytes, 16);
  return boost::asio::ip::address_v6(b);
}

IPBytes ToBytes(const network::Socksaddr::Address& addr) {
  IPBytes out;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    std::memcpy(out.bytes, b.data(), 4);
  } else {
    auto b = addr.to_v6().to_bytes();
    std::memcpy(out.bytes, b.data(), 16);
  }
  return out;
}

// The port is 0 when the packet has no complete TCP or UDP header.
network::Socksaddr Packet::SrcAddr() const {
  return network::Socksaddr(FromBytes(SrcBytes(), v6_), HasPorts() ? SrcPort() : 0);
}

network::Socksaddr Packet::DstAddr() const {
  return network::Socksaddr(FromBytes(DstBytes(), v6_), HasPorts() ? DstPort() : 0);
}

}  // namespace quorlane::tun
