/*
 * Encodes and decodes stream requests, stream responses and datagram headers on top of the varint
 * functions and the length-prefixed field helpers AppendField and ReadField. The stream parsers
 * keep no state between calls, so a caller that gets 0 must retry from the message's first byte
 * with more input. They fill their output argument once the whole message, padding included, has
 * been read. A datagram cannot grow, so there an incomplete field is an error.
 */
#include "core/protocol/hysteria2/wire/codec.h"

#include <openssl/rand.h>

#include <cstring>

namespace quorlane::hysteria2 {

size_t VarintSize(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

// The length class goes into the top two bits of the first byte, which are free because VarintSize
// picked a size whose value bits fit below them. 1025 takes two bytes, 04 01, and the prefix 0x40
// turns them into 44 01. `v` must not exceed kMaxVarint, or the prefix would overlay value bits.
void PutVarint(std::span<std::byte> out, uint64_t v) {
  size_t n = VarintSize(v);
  uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
  out[0] = static_cast<std::byte>(static_cast<uint8_t>(out[0]) | prefix);
}

size_t ReadVarint(Bytes in, uint64_t& v) {
  if (in.empty()) return 0;
  auto first = static_cast<uint8_t>(in[0]);
  // The top two bits are the exponent of the length: 0x44 >> 6 is 1, so two bytes, and 44 01 reads
  // back as 4 * 256 + 1 = 1025.
  size_t n = size_t{1} << (first >> 6);
  if (in.size() < n) return 0;
  v = first & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return n;
}

std::string RandomPadding(size_t min, size_t max) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t r[2];
  (void)RAND_bytes(r, sizeof r);
  // 64 and 512 give lengths 64 to 511. When `max` is not above `min`, the span of 1 avoids a
  // modulo by zero and the length is exactly `min`.
  size_t span = max > min ? max - min : 1;
  size_t len = min + ((size_t{r[0]} << 8 | r[1]) % span);
  std::string out(len, 'a');
  std::vector<uint8_t> raw(len);
  if (len) (void)RAND_bytes(raw.data(), static_cast<int>(len));
  for (size_t i = 0; i < len; ++i) out[i] = kLetters[raw[i] % (sizeof kLetters - 1)];
  return out;
}

namespace {

// Appends a varint and then `text`.
void AppendField(std::vector<std::byte>& out, std::string_view text) {
  size_t at = out.size();
  // PutVarint writes into bytes that already exist, so the room for prefix and text is made first.
  // Empty text still adds one zero byte.
  out.resize(at + VarintSize(text.size()) + text.size());
  PutVarint(std::span(out).subspan(at), text.size());
  if (!text.empty()) std::memcpy(out.data() + out.size() - text.size(), text.data(), text.size());
}

// Reads a varint-prefixed field of at most `max` bytes at `at`; 0 while
// incomplete.
Result<size_t> ReadField(Bytes in, size_t at, size_t max, const char* what, std::string_view& field) {
  uint64_t len = 0;
  size_t n = ReadVarint(in.subspan(at), len);
  if (n == 0) return size_t{0};
  // Checked before the field's bytes are awaited, so an oversized length fails at once instead of
  // asking the caller for more data.
  if (len > max) return Error::New(std::string(what) + " too long");
  if (in.size() - at - n < len) return size_t{0};
  field = {reinterpret_cast<const char*>(in.data() + at + n), static_cast<size_t>(len)};
  // An empty field still counts its prefix, at least 1 byte, so 0 can only mean incomplete.
  return n + static_cast<size_t>(len);
}

}  // namespace

std::vector<std::byte> EncodeTCPRequest(std::string_view address, std::string_view padding) {
  std::vector<std::byte> out(VarintSize(kTCPRequestID));
  PutVarint(out, kTCPRequestID);
  AppendField(out, address);
  AppendField(out, padding);
  return out;
}

Result<size_t> ParseTCPRequest(Bytes in, std::string& address) {
  uint64_t id = 0;
  size_t at = ReadVarint(in, id);
  if (at == 0) return size_t{0};
  if (id != kTCPRequestID) return Error::New("unexpected request ID " + std::to_string(id));
  std::string_view addr, padding;
  auto n = ReadField(in, at, kMaxAddressLength, "address", addr);
  if (!n || *n == 0) return n;
  if (addr.empty()) return Error::New("empty address");
  at += *n;
  n = ReadField(in, at, kMaxPaddingLength, "padding", padding);
  if (!n || *n == 0) return n;
  // Copied because `addr` points into `in`, and only now, so that missing padding leaves `address`
  // untouched.
  address.assign(addr);
  return at + *n;
}

std::vector<std::byte> EncodeTCPResponse(const TCPResponse& response, std::string_view padding) {
  std::vector<std::byte> out{std::byte{response.ok ? uint8_t{0} : uint8_t{1}}};
  AppendField(out, response.message);
  AppendField(out, padding);
  return out;
}

Result<size_t> ParseTCPResponse(Bytes in, TCPResponse& out) {
  if (in.empty()) return size_t{0};
  auto status = static_cast<uint8_t>(in[0]);
  if (status > 1) return Error::New("unknown response status " + std::to_string(status));
  std::string_view message, padding;
  size_t at = 1;
  auto n = ReadField(in, at, kMaxMessageLength, "message", message);
  if (!n || *n == 0) return n;
  at += *n;
  n = ReadField(in, at, kMaxPaddingLength, "padding", padding);
  if (!n || *n == 0) return n;
  out.ok = status == 0;
  out.message.assign(message);
  return at + *n;
}

size_t UDPHeaderSize(std::string_view address) { return 8 + VarintSize(address.size()) + address.size(); }

// `out` needs at least UDPHeaderSize(m.address) bytes: 19 for a 10-byte address, made of 8 fixed
// bytes, a 1-byte length and the text. Integers are written high byte first.
void PutUDPHeader(std::span<std::byte> out, const UDPMessage& m) {
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = static_cast<uint8_t>(m.session_id >> 24);
  p[1] = static_cast<uint8_t>(m.session_id >> 16);
  p[2] = static_cast<uint8_t>(m.session_id >> 8);
  p[3] = static_cast<uint8_t>(m.session_id);
  p[4] = static_cast<uint8_t>(m.packet_id >> 8);
  p[5] = static_cast<uint8_t>(m.packet_id);
  p[6] = m.fragment_id;
  p[7] = m.fragment_count;
  size_t n = VarintSize(m.address.size());
  PutVarint(out.subspan(8), m.address.size());
  if (!m.address.empty()) std::memcpy(p + 8 + n, m.address.data(), m.address.size());
}

Result<UDPMessage> ParseUDPMessage(Bytes in) {
  if (in.size() < 8) return Error::New("short UDP message");
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  UDPMessage m;
  m.session_id = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  m.packet_id = static_cast<uint16_t>(p[4] << 8 | p[5]);
  m.fragment_id = p[6];
  m.fragment_count = p[7];
  // Fragment IDs run from 0 to the count minus 1, so an unsplit message is number 0 of 1.
  if (m.fragment_count == 0 || m.fragment_id >= m.fragment_count) return Error::New("bad UDP fragment numbers");
  std::string_view addr;
  auto n = ReadField(in, 8, kMaxAddressLength, "address", addr);
  if (!n) return n.error();
  if (*n == 0) return Error::New("short UDP message");
  if (addr.empty()) return Error::New("empty address");
  m.address = addr;
  m.payload = in.subspan(8 + *n);
  return m;
}

}  // namespace quorlane::hysteria2
