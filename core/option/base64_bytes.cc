/*
 * Encodes bytes as padded base64 and decodes them strictly. The decoder gathers six bits per
 * character in an accumulator and emits bytes whenever a group of four closes. The JSON reader
 * changes its output only once the whole text has decoded.
 */
#include "core/option/base64_bytes.h"

#include "core/option/codec_util.h"

namespace quorlane::option {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t stop a byte of 0x80 or above, negative where char is signed, from
    // spreading ones over its neighbours.
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  // One or two bytes remain: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int count = 0;    // sextets in the current quantum
  int padding = 0;  // '=' seen
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Skipped breaks still count towards the byte position in errors.
    if (c == '\n' || c == '\r') continue;
    auto fail = [&] { return Error::New("illegal base64 data at input byte " + std::to_string(i)); };
    if (c == '=') {
      // Padding only completes a quantum of two or three sextets.
      if (count < 2 || count + padding >= 4) return fail();
      ++padding;
      if (count + padding == 4) {
        if (count == 2) out += static_cast<char>(acc >> 4);
        // Three sextets hold 18 bits: for "TWE=" the accumulator is 79236, whose top eight bits
        // give 77 ('M') and the next eight 97 ('a'). The low two bits are dropped.
        if (count == 3) {
          out += static_cast<char>(acc >> 10);
          out += static_cast<char>((acc >> 2) & 0xFF);
        }
        count = 4;  // closed: nothing may follow but line breaks
      }
      continue;
    }
    int s = Sextet(c);
    if (s < 0 || padding > 0 || count == 4) return fail();
    acc = acc << 6 | static_cast<uint32_t>(s);
    if (++count == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  // The text ended inside a group: "TQ=" lacks its second '='. The next check refuses "TQ", which
  // has no padding at all.
  if (padding > 0 && count != 4) return Error::New("illegal base64 data at input byte " + std::to_string(text.size()));
  if (padding == 0 && count != 0) return Error::New("illegal base64 data at input byte " + std::to_string(text.size()));
  return out;
}

}  // namespace quorlane::option

namespace quorlane::json {

Error Codec<option::Base64Bytes>::Read(const Value& v, option::Base64Bytes& out, DecodeState& state) {
  if (v.is_null()) return {};
  std::string text;
  if (Error e = option::ReadText(v, text, state)) return e;
  auto bytes = option::DecodeBase64(text);
  if (!bytes.ok()) return bytes.error();
  out.bytes = std::move(*bytes);
  return {};
}

}  // namespace quorlane::json
