/*
 * Splits a text into scheme, host and path by cutting pieces off one shrinking view. The fragment
 * goes first, then the scheme, the query and the authority, and what is left is the path. The
 * order matters, because each step relies on the earlier delimiters being gone. Any failing step
 * makes the whole parse return nothing.
 */
#include "core/option/url_parts.h"

#include <cctype>

namespace quorlane::option {
namespace {

// Returns -1 for a byte that is no hex digit. For "%4a" the caller gets 4 and 10 and builds 4 * 16
// + 10 = 74, the letter J.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HostByteAllowed(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

// Decodes %XX escapes; a malformed escape, or in a host a byte that has
// no place there, fails.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with 2 < 3, while "%4" fails with 2 >=
      // 2.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (host && !HostByteAllowed(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  // Only the form is checked. ":" alone passes, and the digits are not turned into a number.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  // Brackets are handled first because an IPv6 address has colons of its own. In "[::1]:443" the
  // port part starts after the "]" and is ":443"; searching for the last colon in "[::1]" would
  // find ":1]" and fail.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, true);
}

}  // namespace

std::optional<URLParts> ParseURLParts(std::string_view text) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as control
  // bytes.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view rest = text;
  // Cut before the query, since a "?" after the "#" belongs to the fragment. The fragment is
  // dropped, but a bad escape in it still fails the parse.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!Unescape(rest.substr(hash + 1), false)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  URLParts parts;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      for (char s : rest.substr(0, i))
        parts.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s))));
      // The loop runs over rest itself, so it must end right after this change; the break below
      // sees to that.
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest.front() != '/') {
    if (!parts.scheme.empty()) return parts;  // opaque: no host, no path
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.size() >= 2 && rest.substr(0, 2) == "//" && (!parts.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // Has to run before authority is shortened below, as the path is taken from its tail.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" ends the user part, so "a@b@host" gives "host". The user part is checked for
    // bad escapes and dropped.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (!Unescape(authority.substr(0, at), false)) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    auto host = ParseHost(authority);
    if (!host) return std::nullopt;
    parts.host = std::move(*host);
  }
  auto path = Unescape(rest, false);
  if (!path) return std::nullopt;
  parts.path = std::move(*path);
  return parts;
}

}  // namespace quorlane::option
