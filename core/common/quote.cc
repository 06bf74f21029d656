/*
 * Escapes text in a single pass over its bytes: both public functions reserve a buffer and leave
 * the work to AppendEscaped, which sends ASCII through a switch and bytes from 0x80 up through the
 * UTF-8 check. The limit counts input bytes, not output, so escapes can make the result longer
 * than the limit. No state outlives a call.
 */
#include "core/common/quote.h"

#include "core/common/utf8.h"

namespace quorlane {
namespace {

// Length of the printable UTF-8 sequence at `i`, or 0 when the bytes there
// are broken UTF-8 or a C1 control character (U+0080 to U+009F).
size_t PrintableUtf8Len(std::string_view s, size_t i) {
  char32_t cp = 0;
  const size_t n = Utf8SequenceLength(s, i, &cp);
  // U+0085 is well-formed as c2 85 but yields 0 here, so the caller writes \xc2\x85.
  return n && (cp < 0x80 || cp >= 0xa0) ? n : 0;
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
      // Measured against the whole text rather than the cut, so a split character isn't taken for
      // broken bytes: "abc" plus a three-byte character at limit 4 gives "abc...".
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
  // Room for two quotes and the three dots; escapes may still grow the string.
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
