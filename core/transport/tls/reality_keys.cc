/*
 * Decodes key and short ID text into bytes through helpers that give a character's value or -1.
 * Input that does not fit is refused whole, so a caller gets either complete bytes or an error.
 */
#include "core/transport/tls/reality_keys.h"

#include <string>

namespace quorlane::tls {
namespace {

int UrlBase64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = UrlBase64Value(text[i]);
    if (v < 0) return Error::New("illegal base64 data at input byte " + std::to_string(i));
    // Bits already emitted shift up out of the way and the byte cast drops them. For "QUI" the
    // values 16, 20 and 8 give 18 bits: 0x41, 0x42 and two spare bits that are discarded.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // A lone trailing character carries less than a byte.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  return out;
}

Result<std::vector<uint8_t>> DecodeHexText(std::string_view text) {
  // Checking the digits first keeps -1 out of the shifts below.
  for (char c : text) {
    if (HexDigitValue(c) < 0) return Error::New(std::string("invalid byte: '") + c + "'");
  }
  if (text.size() % 2 != 0) return Error::New("odd length hex string");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
  }
  return out;
}

}  // namespace quorlane::tls
