// Test packets for the TUN stack's tests: addresses, and IP packets with
// checksums computed from scratch.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/protocol/tun/wire/packet.h"

namespace quorlane::tun::test_packets {

// A packet of `proto` with a payload (TCP with `tcp_flags`), its
// checksums computed from scratch; `partial`: the transport checksum as
// offloaded packets carry it, the pseudo header's sum alone, uninverted.
inline std::vector<uint8_t> MakePacket(bool v6, uint8_t proto, const IPBytes& src, const IPBytes& dst,
                                       uint16_t sport, uint16_t dport, bool udp_zero_checksum = false,
                                       bool partial = false, uint8_t tcp_flags = kTcpSyn) {
  const size_t ip = v6 ? 40 : 20;
  const size_t l4 = proto == kProtoTCP ? 20 : 8;
  const std::string payload = "hello through the tunnel";
  std::vector<uint8_t> p(ip + l4 + payload.size());
  const size_t alen = v6 ? 16 : 4;
  if (v6) {
    p[0] = 0x60;
    Store16(&p[4], static_cast<uint16_t>(l4 + payload.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], src.bytes, 16);
    std::memcpy(&p[24], dst.bytes, 16);
  } else {
    p[0] = 0x45;
    Store16(&p[2], static_cast<uint16_t>(p.size()));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.bytes, 4);
    std::memcpy(&p[16], dst.bytes, 4);
    Store16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, p.data(), 20))));
  }
  uint8_t* t = &p[ip];
  Store16(t, sport);
  Store16(t + 2, dport);
  if (proto == kProtoTCP) {
    t[12] = 5 << 4;
    t[13] = tcp_flags;
    Store16(t + 14, 65535);
  } else {
    Store16(t + 4, static_cast<uint16_t>(l4 + payload.size()));
  }
  std::memcpy(t + l4, payload.data(), payload.size());
  if (!(proto == kProtoUDP && udp_zero_checksum)) {
    uint32_t sum = ChecksumAdd(0, src.bytes, alen);
    sum = ChecksumAdd(sum, dst.bytes, alen);
    sum += proto + static_cast<uint32_t>(l4 + payload.size());
    if (partial) {
      Store16(t + (proto == kProtoTCP ? 16 : 6), ChecksumFold(sum));
      return p;
    }
    sum = ChecksumAdd(sum, t, l4 + payload.size());
    Store16(t + (proto == kProtoTCP ? 16 : 6), static_cast<uint16_t>(~ChecksumFold(sum)));
  }
  return p;
}

inline IPBytes V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPBytes out;
  out.bytes[0] = a, out.bytes[1] = b, out.bytes[2] = c, out.bytes[3] = d;
  return out;
}

inline IPBytes V6(uint8_t last, uint8_t first = 0xfd) {
  IPBytes out;
  out.bytes[0] = first;
  out.bytes[15] = last;
  return out;
}

}  // namespace quorlane::tun::test_packets
