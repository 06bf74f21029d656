#include "core/common/quote.h"

namespace quorlane {
namespace {

// Length of the printable UTF-8 sequence at `i`, or 0 when the bytes there
// are broken UTF-8 or a C1 control character.
size_t PrintableUtf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned int cp;
  if (c >= 0xc2 && c <= 0xdf)
    n = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4, cp = c & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (n == 2 && cp < 0xa0) return 0;
  return n;
}

void AppendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 0xf]);
}

void AppendEscaped(std::string& out, std::string_view s, size_t limit, bool quoted) {
  const size_t end = s.size() > limit ? limit : s.size();
  size_t i = 0;
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = PrintableUtf8Len(s, i);
      if (n && i + n <= end) {
        out.append(s.substr(i, n));
        i += n;
      } else if (n) {
        break;  // a character that the cut would split is left out whole
      } else {
        AppendHex(out, c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          AppendHex(out, c);
        else
          out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  if (s.size() > limit) out += "...";
}

}  // namespace

std::string Quote(std::string_view text, size_t limit) {
  std::string out;
  out.reserve((text.size() < limit ? text.size() : limit) + 5);
  out.push_back('"');
  AppendEscaped(out, text, limit, true);
  out.push_back('"');
  return out;
}

std::string Escape(std::string_view text, size_t limit) {
  std::string out;
  out.reserve((text.size() < limit ? text.size() : limit) + 3);
  AppendEscaped(out, text, limit, false);
  return out;
}

}  // namespace quorlane
