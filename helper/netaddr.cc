/*
 * Checks texts for addresses, prefixes, host names and tags by their form alone, without any
 * lookup. The address functions share ParseAddress, which tries IPv4 before IPv6 and reports the
 * family; that family then sets the longest prefix allowed.
 */
#include "helper/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvane {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Parses an address text; returns its family (AF_INET/AF_INET6) or 0.
int ParseAddress(std::string_view text, unsigned char out[16]) {
  // The system's parser stops at a NUL, which would let "1.2.3.4\0junk"
  // pass for the address before it.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return 0;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) return AF_INET;
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) return AF_INET6;
  return 0;
}

}  // namespace

bool IsIpAddress(std::string_view text) {
  unsigned char buf[16];
  return ParseAddress(text, buf) != 0;
}

bool IsIpPrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  unsigned char buf[16];
  int family = ParseAddress(text.substr(0, slash), buf);
  if (!family) return false;
  std::string_view bits = text.substr(slash + 1);
  // At most three digits keep n at 999 or below, so it cannot overflow. "0" passes, "08" does not.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (family == AF_INET ? 32 : 128);
}

std::optional<std::string> SingleAddressRange(std::string_view text) {
  unsigned char buf[16];
  int family = ParseAddress(text, buf);
  if (!family) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (family == AF_INET6) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      inet_ntop(AF_INET, buf + 12, out, sizeof out);
      return std::string(out) + "/32";
    }
    inet_ntop(AF_INET6, buf, out, sizeof out);
    return std::string(out) + "/128";
  }
  inet_ntop(AF_INET, buf, out, sizeof out);
  return std::string(out) + "/32";
}

bool IsHostname(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      // An empty label, as in "a..b", is refused.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!IsAlnum(c) && c != '-') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

bool IsTagText(std::string_view s) {
  if (s.empty() || s.size() > 64 || !IsAlnum(s.front())) return false;
  for (char c : s.substr(1))
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace corvane
