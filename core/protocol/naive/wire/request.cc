/*
 * Decides whether a CONNECT request is admitted and where its tunnel goes. CheckRequest tests
 * method, padding and credentials in that order and stops at the first failure, so its result
 * holds either a refusal or a user name. TunnelDestination picks the first text that is not empty
 * and has it parsed into an address. The functions keep no state of their own.
 */
#include "core/protocol/naive/wire/request.h"

#include <charconv>

#include "core/option/base64_bytes.h"

namespace quorlane::naive {

namespace {

// Folds case on both sides, so "BASIC " and "basic " match too. The cast to unsigned char is
// needed because std::tolower is undefined for negative values.
bool NaiveHasPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

// Splits at the first colon, so "user:a:b" gives the name "user" and the password "a:b". A
// password may therefore hold colons, a name can't.
std::optional<std::pair<std::string, std::string>> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "Basic ";
  if (!NaiveHasPrefixFold(value, kScheme)) return std::nullopt;
  auto decoded = option::DecodeBase64(value.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

Admission CheckRequest(const RequestFields& request, const auth::Authenticator& users) {
  Admission out;
  if (request.method != "CONNECT") {
    out.refusal = Refusal{400, "not CONNECT request"};
    return out;
  }
  if (request.padding.empty()) {
    out.refusal = Refusal{400, "missing naive padding"};
    return out;
  }
  auto credentials = ParseBasicAuthorization(request.proxy_authorization);
  if (!credentials || !users.Verify(credentials->first, credentials->second)) {
    out.refusal = Refusal{407, "authorization failed"};
    return out;
  }
  out.user = std::move(credentials->first);
  return out;
}

// "[::1]:443" gives ::1 and port 443, while "::1" has several colons and no brackets, so it stays
// whole with port 0.
network::Socksaddr ParseDestination(std::string_view text) {
  std::string_view host = text;
  uint16_t port = 0;
  size_t colon = text.rfind(':');
  const bool bracketed = !text.empty() && text.front() == '[';
  // A colon ends the host only after "]" or when it is the only one, so a
  // bare IPv6 address keeps all of its groups.
  bool has_port = colon != std::string_view::npos &&
                  (bracketed ? colon > 0 && text[colon - 1] == ']' : text.find(':') == colon);
  if (has_port) {
    std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must fill the rest of the text and fit 16 bits; otherwise the port stays 0 and
    // the host keeps the whole text.
    if (ec == std::errc{} && end == digits.data() + digits.size() && value <= 65535) {
      port = static_cast<uint16_t>(value);
      host = text.substr(0, colon);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return network::Socksaddr();
  return network::Socksaddr::FromHost(host, port).Unmap();
}

network::Socksaddr TunnelDestination(std::string_view connect_authority, std::string_view target,
                                     std::string_view host) {
  if (!connect_authority.empty()) return ParseDestination(connect_authority);
  if (!target.empty()) return ParseDestination(target);
  return ParseDestination(host);
}

}  // namespace quorlane::naive
