// IP packets as the TUN device gives them: a view over one IPv4 or IPv6
// packet that finds the transport header and rewrites addresses and ports
// in place, patching the checksums incrementally. Nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/common/network/socksaddr.h"

namespace quorlane::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The one's-complement sum of `len` bytes (an odd last byte padded).
uint32_t ChecksumAdd(uint32_t sum, const uint8_t* data, size_t len);
uint16_t ChecksumFold(uint32_t sum);

// An address of either family in network order; IPv4 uses the first four
// bytes.
struct IPBytes {
  uint8_t bytes[16] = {};
  bool operator==(const IPBytes& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};

class Packet {
 public:
  // Parses the IP header and finds the transport header; false for a
  // packet this stack does not handle (truncated, a fragment, an extension
  // header chain, an unknown version).
  bool Parse(std::span<uint8_t> data);

  bool v6() const { return v6_; }
  uint8_t Protocol() const { return proto_; }
  size_t AddrLen() const { return v6_ ? 16 : 4; }
  const uint8_t* Src() const { return data_ + (v6_ ? 8 : 12); }
  const uint8_t* Dst() const { return data_ + (v6_ ? 24 : 16); }
  IPBytes SrcBytes() const;
  IPBytes DstBytes() const;
  // Transport header and what follows it, up to the IP length.
  uint8_t* L4() const { return data_ + l4_; }
  size_t L4Len() const { return len_ - l4_; }
  size_t Len() const { return len_; }
  uint8_t* Data() const { return data_; }
  // For TCP and UDP (callers check the length first).
  uint16_t SrcPort() const { return Load16(L4()); }
  uint16_t DstPort() const { return Load16(L4() + 2); }
  bool HasPorts() const { return (proto_ == kProtoTCP && L4Len() >= 20) || (proto_ == kProtoUDP && L4Len() >= 8); }
  uint8_t TcpFlags() const { return L4()[13]; }

  // Writes new addresses and ports (TCP or UDP) and patches the IPv4
  // header checksum and the transport checksum by the difference. A
  // partial transport checksum (left to the device to finish, as offloaded
  // packets carry it) holds only the pseudo header's sum: it follows the
  // addresses alone, uninverted.
  void Rewrite(const uint8_t* src, uint16_t sport, const uint8_t* dst, uint16_t dport,
               bool partial_checksum = false);

  network::Socksaddr SrcAddr() const;
  network::Socksaddr DstAddr() const;

 private:
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t l4_ = 0;
  uint8_t proto_ = 0;
  bool v6_ = false;
};

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// Bytes of an address of the family of `addr` (IPv4 in the first four).
IPBytes ToBytes(const network::Socksaddr::Address& addr);
network::Socksaddr::Address FromBytes(const IPBytes& bytes, bool v6);

}  // namespace quorlane::tun
