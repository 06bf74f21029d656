#include "core/protocol/tun/refusal.h"

#include <algorithm>

namespace quorlane::tun {
namespace {

// The IP header of an answer from `p`'s destination to its source;
// returns the header's length.
size_t ReplyHeader(const Packet& p, uint8_t proto, size_t payload_len, uint8_t* out) {
  const size_t n = p.AddrLen();
  if (p.v6()) {
    std::memset(out, 0, 40);
    out[0] = 0x60;
    Store16(out + 4, static_cast<uint16_t>(payload_len));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(out + 8, p.Dst(), n);
    std::memcpy(out + 24, p.Src(), n);
    return 40;
  }
  std::memset(out, 0, 20);
  out[0] = 0x45;
  Store16(out + 2, static_cast<uint16_t>(20 + payload_len));
  out[8] = 64;
  out[9] = proto;
  std::memcpy(out + 12, p.Dst(), n);
  std::memcpy(out + 16, p.Src(), n);
  Store16(out + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, out, 20))));
  return 20;
}

// The transport checksum over the pseudo header of `ip` (an answer
// header just built) and `len` bytes at `l4`.
uint16_t TransportChecksum(const uint8_t* ip, bool v6, uint8_t proto, const uint8_t* l4, size_t len) {
  const size_t n = v6 ? 16 : 4;
  uint32_t sum = ChecksumAdd(0, ip + (v6 ? 8 : 12), n);
  sum = ChecksumAdd(sum, ip + (v6 ? 24 : 16), n);
  sum += proto + static_cast<uint32_t>(len);
  sum = ChecksumAdd(sum, l4, len);
  return static_cast<uint16_t>(~ChecksumFold(sum));
}

}  // namespace

size_t BuildTcpReset(const Packet& syn, uint8_t* out) {
  const size_t ip = ReplyHeader(syn, kProtoTCP, 20, out);
  uint8_t* t = out + ip;
  std::memset(t, 0, 20);
  Store16(t, syn.DstPort());
  Store16(t + 2, syn.SrcPort());
  // Acknowledges the SYN so the client takes the reset.
  const uint8_t* in = syn.L4();
  uint32_t seq = static_cast<uint32_t>(in[4]) << 24 | in[5] << 16 | in[6] << 8 | in[7];
  const uint32_t ack = seq + 1;
  t[8] = static_cast<uint8_t>(ack >> 24), t[9] = static_cast<uint8_t>(ack >> 16);
  t[10] = static_cast<uint8_t>(ack >> 8), t[11] = static_cast<uint8_t>(ack);
  t[12] = 5 << 4;
  t[13] = kTcpRst | kTcpAck;
  Store16(t + 16, TransportChecksum(out, syn.v6(), kProtoTCP, t, 20));
  return ip + 20;
}

size_t BuildPortUnreachable(const Packet& datagram, uint8_t* out) {
  const size_t header = datagram.v6() ? 40 : 20;
  // IPv4 quotes the header and 8 bytes, as the minimum asks; IPv6 as much
  // as fits in its minimum MTU.
  const size_t quote = datagram.v6() ? std::min(datagram.Len(), kRefusalSize - header - 8)
                                     : std::min(datagram.Len(), datagram.L4() - datagram.Data() + size_t{8});
  const uint8_t proto = datagram.v6() ? kProtoICMPv6 : kProtoICMP;
  const size_t ip = ReplyHeader(datagram, proto, 8 + quote, out);
  uint8_t* icmp = out + ip;
  std::memset(icmp, 0, 8);
  icmp[0] = datagram.v6() ? 1 : 3;  // destination unreachable
  icmp[1] = datagram.v6() ? 4 : 3;  // port unreachable
  std::memcpy(icmp + 8, datagram.Data(), quote);
  uint16_t sum = datagram.v6() ? TransportChecksum(out, true, kProtoICMPv6, icmp, 8 + quote)
                               : static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, icmp, 8 + quote)));
  Store16(icmp + 2, sum);
  return ip + 8 + quote;
}

}  // namespace quorlane::tun
