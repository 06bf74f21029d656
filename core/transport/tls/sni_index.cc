/*
 * Walks a buffer holding one TLS ClientHello record and reports where the host name lies, along
 * with a copy of it. The offset steps over the session ID, suites and compression methods to the
 * extensions, and a length that does not fit ends the search with nullopt.
 */
#include "core/transport/tls/sni_index.h"

namespace quorlane::tlsfragment {

namespace {

constexpr size_t kSniRecordHeader = 5;

uint16_t U16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]));
}

}  // namespace

std::optional<MyServerName> IndexTLSServerName(std::span<const std::byte> b) {
  if (b.size() < kSniRecordHeader || std::to_integer<unsigned>(b[0]) != 22) return std::nullopt;
  if (U16(b, 3) + kSniRecordHeader > b.size()) return std::nullopt;
  auto hs = b.subspan(kSniRecordHeader);
  // 39 bytes cover the handshake header (4), version (2), random (32) and session ID length (1),
  // so hs[38] can be read.
  if (hs.size() < 39 || std::to_integer<unsigned>(hs[0]) != 1) return std::nullopt;
  size_t hs_len =
      (std::to_integer<size_t>(hs[1]) << 16) | (std::to_integer<size_t>(hs[2]) << 8) | std::to_integer<size_t>(hs[3]);
  if (hs_len != hs.size() - 4) return std::nullopt;
  uint16_t version = U16(hs, 4);
  if (version < 0x0300 || version > 0x0304) return std::nullopt;
  size_t session_len = std::to_integer<size_t>(hs[38]);
  size_t at = 39 + session_len;
  if (at + 2 > hs.size()) return std::nullopt;
  size_t suites_len = U16(hs, at);
  at += 2 + suites_len;
  if (at + 1 > hs.size()) return std::nullopt;
  size_t compression_len = std::to_integer<size_t>(hs[at]);
  at += 1 + compression_len;
  if (at + 2 > hs.size()) return std::nullopt;
  if (U16(hs, at) > hs.size() - at - 2) return std::nullopt;
  at += 2;
  // `at` never passes the end, so this unsigned subtraction cannot wrap.
  while (hs.size() - at >= 4) {
    uint16_t type = U16(hs, at);
    size_t len = U16(hs, at + 2);
    at += 4;
    if (len > hs.size() - at) return std::nullopt;
    if (type == 0) {
      // Five bytes precede the name: list length (2), entry type (1) and name length (2). With
      // `at` = 100, the reported index is 5 + 100 + 5 = 110.
      if (len < 5 || std::to_integer<unsigned>(hs[at + 2]) != 0) return std::nullopt;
      MyServerName out;
      out.index = static_cast<int64_t>(kSniRecordHeader + at + 5);
      out.length = U16(hs, at + 3);
      out.server_name.assign(reinterpret_cast<const char*>(hs.data() + at + 5), len - 5);
      return out;
    }
    at += len;
  }
  return std::nullopt;
}

}  // namespace quorlane::tlsfragment
