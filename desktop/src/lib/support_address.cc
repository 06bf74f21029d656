/*
 * Builds the support page's address from the API base, a fixed path and a query, escaping the
 * ticket byte by byte and appending the language as given.
 */
#include "desktop/src/lib/support_address.h"

namespace tamrik {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string PercentEncoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // As a signed char, a byte from 0x80 up could give a negative index into kHex; unsigned, 0xE4
    // gives 14 and 4, so "%E4".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string SupportAddress(const std::string& api_base, const std::string& ticket, std::string_view lang) {
  return api_base + "/support?ticket=" + PercentEncoded(ticket) + "&lang=" + std::string(lang);
}

}  // namespace tamrik
