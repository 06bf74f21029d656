#include "core/common/quote.h"

namespace quorlane {
namespace {

// Bytes of the UTF-8 character at `at` when it is well formed and not a
// C1 control character; 0 otherwise.
size_t CharLength(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  size_t length;
  char32_t code;
  char32_t least;
  if (lead >= 0xc2 && lead < 0xe0) {
    length = 2, code = lead & 0x1f, least = 0xa0;  // U+0080..U+009F are C1 controls
  } else if (lead >= 0xe0 && lead < 0xf0) {
    length = 3, code = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead < 0xf5) {
    length = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3f);
  }
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) return 0;
  return length;
}

void Hex(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0f];
}

void Append(std::string& out, std::string_view text, size_t limit, bool quoted) {
  const size_t end = text.size() < limit ? text.size() : limit;
  for (size_t i = 0; i < end;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = CharLength(text, i);
      if (n == 0) {
        Hex(out, c);
        ++i;
        continue;
      }
      if (i + n > end) break;  // a character the cut would split is left out
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          Hex(out, c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  if (text.size() > limit) out += "...";
}

}  // namespace

std::string Escape(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit + 3);
  Append(out, text, limit, false);
  return out;
}

std::string Quote(std::string_view text, size_t limit) {
  std::string out = "\"";
  Append(out, text, limit, true);
  out += '"';
  return out;
}

}  // namespace quorlane
