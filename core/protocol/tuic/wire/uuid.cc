/*
 * Turns the text of a UUID into its 16 bytes. ParseUUID tells the form from the length alone,
 * strips braces or the URN prefix, and is left with 32 or 36 characters that one loop reads as
 * hexadecimal.
 */
#include "core/protocol/tuic/wire/uuid.h"

#include <string>

#include "core/common/quote.h"

namespace quorlane::tuic {

namespace {

int UuidHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool UuidHasUrnPrefix(std::string_view t) {
  static constexpr std::string_view kPrefix = "urn:uuid:";
  if (t.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

Error UuidFormatError(std::string_view text) {
  return Error::New("uuid: incorrect UUID format in string " + Quote(text));
}

}  // namespace

Result<Uuid> ParseUUID(std::string_view text) {
  std::string_view t = text;
  switch (t.size()) {
    case 32:  // digits only
    case 36:  // hyphenated
      break;
    case 34:
    case 38:  // in braces
      if (t.front() != '{' || t.back() != '}') return UuidFormatError(text);
      t = t.substr(1, t.size() - 2);
      break;
    case 41:
    case 45:  // URN
      if (!UuidHasUrnPrefix(t)) return UuidFormatError(text);
      // The prefix is 9 characters, so lengths 41 and 45 leave 32 and 36.
      t.remove_prefix(9);
      break;
    default:
      return Error::New("uuid: incorrect UUID length " + std::to_string(text.size()) + " in string " + Quote(text));
  }
  if (t.size() == 36) {
    if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return UuidFormatError(text);
  }
  Uuid out{};
  size_t digit = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // Skipping the four hyphens leaves 32 digits in either form, so the byte index stays below 16;
    // a hyphen anywhere else has no hex value and is refused.
    if (t.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    int v = UuidHexValue(t[i]);
    if (v < 0) return Error::New("uuid: invalid UUID format");
    auto& b = out[digit / 2];
    // The first digit of a pair sets the high half and the second fills the low: "a3" gives 0xa0,
    // then 0xa3.
    b = static_cast<std::byte>(digit % 2 == 0 ? v << 4 : static_cast<int>(b) | v);
    ++digit;
  }
  return out;
}

}  // namespace quorlane::tuic
