// DNS queries over UDP and over TCP (a 16-bit length before each message).
// The message is walked in place, names and records checked for bounds,
// without building a message object: sniffing runs on every new flow.
#include "core/common/error.h"
#include "core/common/sniff/errors.h"
#include "core/common/sniff/internal/wire.h"
#include "core/common/sniff/sniffer.h"

namespace quorlane::sniff {
namespace {

constexpr size_t kHeaderSize = 12;

const Error& ErrMalformed() {
  static const Error& e = *new Error(Error::New("dns: malformed message"));
  return e;
}

// Skips the name at `at`; compression pointers must point backwards, so
// the walk always ends.
bool SkipName(Bytes m, size_t& at) {
  size_t pos = at;
  size_t name_length = 0;
  bool jumped = false;
  while (true) {
    if (pos >= m.size()) return false;
    uint8_t len = U8(m, pos);
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= m.size()) return false;
      size_t target = (len & 0x3f) << 8 | U8(m, pos + 1);
      if (target >= pos) return false;
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xc0) return false;  // reserved label types
    if (len == 0) break;
    name_length += len + 1;
    if (name_length > 255) return false;
    pos += len + 1;
  }
  if (!jumped) at = pos + 1;
  return true;
}

Error CheckMessage(Bytes m) {
  if (m.size() < kHeaderSize) return ErrMalformed();
  size_t at = kHeaderSize;
  size_t questions = U16(m, 4);
  size_t records = size_t{U16(m, 6)} + U16(m, 8) + U16(m, 10);
  for (size_t i = 0; i < questions; ++i) {
    if (!SkipName(m, at) || at + 4 > m.size()) return ErrMalformed();
    at += 4;
  }
  for (size_t i = 0; i < records; ++i) {
    if (!SkipName(m, at) || at + 10 > m.size()) return ErrMalformed();
    at += 10 + size_t{U16(m, at + 8)};
    if (at > m.size()) return ErrMalformed();
  }
  return {};
}

}  // namespace

Error DomainNameQuery(const Context&, Findings& found, Bytes m) {
  if (Error err = CheckMessage(m)) return err;
  bool response = U8(m, 2) & 0x80;
  if (response || U16(m, 4) == 0 || U16(m, 6) != 0 || U16(m, 8) != 0) return ErrInvalidData();
  found.protocol = kProtocolDNS;
  return {};
}

Error StreamDomainNameQuery(const Context& ctx, Findings& found, StreamReader reader) {
  std::byte prefix[2];
  size_t got = reader.Read(prefix);
  if (got < 2) return NeedMoreData(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
  size_t length = U16(prefix, 0);
  if (length < kHeaderSize) return ErrInvalidData();
  std::vector<std::byte> scratch;
  Bytes m = reader.Take(length, scratch);
  // Decide on the header bytes present before waiting for the rest.
  if (m.size() >= 3 && (U8(m, 2) & 0x80)) return ErrInvalidData();
  if (m.size() >= 6 && U16(m, 4) == 0) return ErrInvalidData();
  for (size_t i = 6; i < 10 && i < m.size(); ++i)
    if (m[i] != std::byte{0}) return ErrInvalidData();
  if (m.size() < length) return NeedMoreData(ErrUnexpectedEOF());
  return DomainNameQuery(ctx, found, m);
}

}  // namespace quorlane::sniff
