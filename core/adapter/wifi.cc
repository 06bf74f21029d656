/*
 * Turns the accepted spellings of a hardware address into one text form by parsing them to six
 * bytes and printing those again. Trimmed text goes through three parsers in turn, each of which
 * returns nothing unless the whole text fits its layout. When all three decline, the trimmed text
 * itself is the result, so callers get no error.
 */
#include "core/adapter/wifi.h"

#include <array>
#include <cstdint>
#include <optional>

namespace quorlane::adapter {
namespace {

using Mac = std::array<uint8_t, 6>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs at least two characters. The parsers check the full length first, so their substr calls
// yield exactly two.
std::optional<uint8_t> HexByte(std::string_view two) {
  int hi = HexValue(two[0]), lo = HexValue(two[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi << 4 | lo);
}

// Pairs separated by one repeated ":" or "-": "00:1a:2b:3c:4d:5e".
std::optional<Mac> ParsePairs(std::string_view s) {
  // 17 is six pairs plus five separators. s[2] fixes the separator, and the loop compares those at
  // 5, 8, 11 and 14 with it, so mixed marks are refused.
  if (s.size() != 17 || (s[2] != ':' && s[2] != '-')) return std::nullopt;
  Mac mac;
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0 && s[i * 3 - 1] != s[2]) return std::nullopt;
    auto b = HexByte(s.substr(i * 3, 2));
    if (!b) return std::nullopt;
    mac[i] = *b;
  }
  return mac;
}

// Three dotted groups of four: "001a.2b3c.4d5e".
std::optional<Mac> ParseDotted(std::string_view s) {
  if (s.size() != 14 || s[4] != '.' || s[9] != '.') return std::nullopt;
  Mac mac;
  for (size_t g = 0; g < 3; ++g) {
    for (size_t k = 0; k < 2; ++k) {
      // A group and its dot span five characters, so the pairs start at 0, 2, 5, 7, 10 and 12.
      auto b = HexByte(s.substr(g * 5 + k * 2, 2));
      if (!b) return std::nullopt;
      mac[g * 2 + k] = *b;
    }
  }
  return mac;
}

std::optional<Mac> ParseBare(std::string_view s) {
  if (s.size() != 12) return std::nullopt;
  Mac mac;
  for (size_t i = 0; i < 6; ++i) {
    auto b = HexByte(s.substr(i * 2, 2));
    if (!b) return std::nullopt;
    mac[i] = *b;
  }
  return mac;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  // Blank text has no first character; without this return, substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string Format(const Mac& mac) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(17);
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    // High half first: byte 0x1a prints as "1a".
    out += kDigits[mac[i] >> 4];
    out += kDigits[mac[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string NormalizeWIFIBSSID(std::string_view text) {
  std::string_view s = Trim(text);
  // The layouts need 17, 14 and 12 characters, so at most one can match and their order does not
  // matter.
  if (auto mac = ParsePairs(s)) return Format(*mac);
  if (auto mac = ParseDotted(s)) return Format(*mac);
  if (auto mac = ParseBare(s)) return Format(*mac);
  return std::string(s);
}

}  // namespace quorlane::adapter
