/*
 * Joins in-order TCP payloads behind the headers of the first segment. Add starts a held segment,
 * extends it, or returns false and leaves it unchanged. Take patches lengths and checksums once
 * for the whole run and empties the merger, so until then the buffer's IP length and checksums are
 * still the first segment's.
 */
#include "core/protocol/tun/segment_merge.h"

#include <cstring>

namespace quorlane::tun {
namespace {

constexpr uint8_t kMergeNeedsChecksum = 1;
constexpr uint8_t kMergeGsoTcp4 = 1;
constexpr uint8_t kMergeGsoTcp6 = 4;
constexpr size_t kMergeMaxLen = 65535;

void MergeStoreHost16(uint8_t* p, size_t v) {
  const auto value = static_cast<uint16_t>(v);
  std::memcpy(p, &value, 2);
}

uint32_t MergeLoad32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

SegmentMerger::SegmentMerger() : buffer_(kMergeMaxLen) {}

bool SegmentMerger::Add(const Packet& packet) {
  if (packet.Protocol() != kProtoTCP || packet.L4Len() < 20) return false;
  const uint8_t* tcp = packet.L4();
  // The high nibble counts 32-bit words: 0x80 gives 8, a header of 32 bytes with 12 of options.
  const size_t tcp_header = static_cast<size_t>(tcp[12] >> 4) * 4;
  const uint8_t flags = tcp[13];
  // Plain data: an acknowledgement with bytes, nothing that opens, ends or
  // marks the stream.
  if (tcp_header < 20 || tcp_header >= packet.L4Len() || (flags & ~0x08) != kTcpAck) return false;
  const size_t l3 = static_cast<size_t>(tcp - packet.Data());
  const size_t payload = packet.L4Len() - tcp_header;
  const uint32_t seq = MergeLoad32(tcp + 4);
  if (len_ == 0) {
    std::memcpy(buffer_.data(), packet.Data(), packet.Len());
    len_ = packet.Len();
    l3_ = l3;
    headers_ = l3 + tcp_header;
    mss_ = last_payload_ = payload;
    next_seq_ = seq + static_cast<uint32_t>(payload);
    segments_ = 1;
    v6_ = packet.v6();
    return true;
  }
  const uint8_t* held = buffer_.data();
  const uint8_t* held_tcp = held + l3_;
  const size_t n = packet.AddrLen();
  // The held segment's continuation: the same connection, addresses and
  // headers but for the sequence number and the push flag, every segment
  // before it full, and room for it.
  if (packet.v6() != v6_ || l3 != l3_ || l3 + tcp_header != headers_ || seq != next_seq_ || last_payload_ != mss_ ||
      payload > mss_ || len_ + payload > kMergeMaxLen || std::memcmp(packet.Src(), held + (v6_ ? 8 : 12), n) != 0 ||
      std::memcmp(packet.Dst(), held + (v6_ ? 24 : 16), n) != 0 || std::memcmp(tcp, held_tcp, 4) != 0 ||
      std::memcmp(tcp + 8, held_tcp + 8, 5) != 0 || ((tcp[13] ^ held_tcp[13]) & ~0x08) != 0 ||
      std::memcmp(tcp + 14, held_tcp + 14, 2) != 0 || std::memcmp(tcp + 18, held_tcp + 18, tcp_header - 18) != 0)
    return false;
  std::memcpy(buffer_.data() + len_, tcp + tcp_header, payload);
  len_ += payload;
  buffer_[l3_ + 13] |= flags & 0x08;
  next_seq_ += static_cast<uint32_t>(payload);
  // A payload shorter than mss_ ends the run: after 1400, 1400 and 600 bytes the next Add returns
  // false, because a split at mss_ can leave only the last piece short.
  last_payload_ = payload;
  ++segments_;
  return true;
}

SegmentMerger::Held SegmentMerger::Take() {
  header_.fill(0);
  const size_t len = len_;
  len_ = 0;
  // A lone segment goes out as it came, its own checksums intact under an all-zero header.
  if (segments_ > 1) {
    uint8_t* ip = buffer_.data();
    const size_t n = v6_ ? 16 : 4;
    if (v6_) {
      // IPv6 counts only what follows its fixed 40-byte header, IPv4 the whole packet: 2860 bytes
      // held are stored as 2820 and 2860.
      Store16(ip + 4, static_cast<uint16_t>(len - 40));
    } else {
      Store16(ip + 2, static_cast<uint16_t>(len));
      // Cleared first, since the sum taken next also runs over this field.
      Store16(ip + 10, 0);
      Store16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, ip, l3_))));
    }
    // Left for the kernel to finish per segment: the pseudo header's sum,
    // uninverted.
    const size_t l4 = len - l3_;
    // Source and destination are adjacent, so one run of 2 * n bytes covers both.
    uint32_t sum = ChecksumAdd(0, ip + (v6_ ? 8 : 12), 2 * n);
    sum += kProtoTCP + static_cast<uint32_t>(l4);
    Store16(ip + l3_ + 16, ChecksumFold(sum));
    header_[0] = kMergeNeedsChecksum;
    header_[1] = v6_ ? kMergeGsoTcp6 : kMergeGsoTcp4;
    MergeStoreHost16(&header_[2], headers_);
    MergeStoreHost16(&header_[4], mss_);
    MergeStoreHost16(&header_[6], l3_);
    // Where the checksum sits within the TCP header, counted from the l3_ offset stored just
    // before.
    MergeStoreHost16(&header_[8], 16);
  }
  segments_ = 0;
  return {header_, {buffer_.data(), len}};
}

}  // namespace quorlane::tun
