#include "core/common/json/text.h"

#include <charconv>

#include "core/common/utf8.h"

namespace quorlane::json {

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

namespace {

// The one string escaper behind both forms. The HTML-safe form also escapes
// '<', '>' and '&' and the line and paragraph separators (U+2028, U+2029),
// and writes a byte outside well-formed UTF-8 as the escape "\ufffd"
// instead of the character itself.
template <bool kHtmlSafe>
void Escape(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run not yet copied
  auto flush = [&](size_t end) { out.append(text.data() + plain, end - plain); };
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80 && (!kHtmlSafe || (c != '<' && c != '>' && c != '&'))) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t length = Utf8SequenceLength(text, i)) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (kHtmlSafe && length == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
          flush(i);
          out.append(text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
          plain = i += length;
          continue;
        }
        i += length;
        continue;
      }
      flush(i);
      out.append(kHtmlSafe ? "\\ufffd" : "\xef\xbf\xbd");
      plain = ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(escape, sizeof escape);
      }
    }
    plain = ++i;
  }
  flush(text.size());
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) { Escape<false>(out, text); }

void AppendHtmlSafeEscaped(std::string& out, std::string_view text) { Escape<true>(out, text); }

void AppendInt(std::string& out, int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendUint(std::string& out, uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace quorlane::json
