// Packet sniffers that decide on fixed bytes at the start of a datagram.
#include "core/common/error.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/internal/wire.h"
#include "core/common/sniff/sniffer.h"

namespace quorlane::sniff {
namespace {

Error Found(Findings& found, std::string_view protocol) {
  found.protocol = protocol;
  return {};
}

}  // namespace

Error STUNMessage(const Context&, Findings& found, Bytes p) {
  constexpr uint32_t kMagicCookie = 0x2112A442;
  if (p.size() < 20 || U32(p, 4) != kMagicCookie || p.size() < 20 + size_t{U16(p, 2)}) return ErrInvalidData();
  return Found(found, kProtocolSTUN);
}

Error DTLSRecord(const Context&, Findings& found, Bytes p) {
  if (p.size() < 13) return ErrInvalidData();
  uint8_t type = U8(p, 0);
  bool known_type = (type >= 20 && type <= 23) || type == 25;
  // 0xFEFF is DTLS 1.0 and 0xFEFD DTLS 1.2.
  if (!known_type || U8(p, 1) != 0xFE || (U8(p, 2) != 0xFF && U8(p, 2) != 0xFD)) return ErrInvalidData();
  return Found(found, kProtocolDTLS);
}

Error NTP(const Context&, Findings& found, Bytes p) {
  if (p.size() < 48) return ErrInvalidData();
  uint8_t version = U8(p, 0) >> 3 & 7;
  uint8_t mode = U8(p, 0) & 7;
  if ((version != 3 && version != 4) || mode != 3) return ErrInvalidData();
  // Root delay and dispersion are 16.16 fixed-point seconds; a client
  // claims at most 16 s of either.
  constexpr uint32_t kMax = 16u << 16;
  if (U32(p, 4) > kMax || U32(p, 8) > kMax) return ErrInvalidData();
  return Found(found, kProtocolNTP);
}

Error UDPTracker(const Context&, Findings& found, Bytes p) {
  constexpr uint64_t kProtocolId = 0x41727101980;
  constexpr uint32_t kActionConnect = 0;
  if (p.size() < 16 || U64(p, 0) != kProtocolId || U32(p, 8) != kActionConnect) return ErrInvalidData();
  return Found(found, kProtocolBitTorrent);
}

Error UTP(const Context&, Findings& found, Bytes p) {
  if (p.size() < 20) return ErrInvalidData();
  uint8_t version = U8(p, 0) & 0x0f;
  uint8_t type = U8(p, 0) >> 4;
  if (version != 1 || type > 4) return ErrInvalidData();
  // The extension chain: each link names the next type and its length.
  uint8_t extension = U8(p, 1);
  size_t at = 20;
  while (extension != 0) {
    if (at >= p.size()) return ErrEOF();
    extension = U8(p, at++);
    if (extension > 4) return ErrInvalidData();
    if (at >= p.size()) return ErrEOF();
    at += U8(p, at) + size_t{1};
  }
  return Found(found, kProtocolBitTorrent);
}

}  // namespace quorlane::sniff
