/*
 * Decides whether a request may pass, by its query token or its bearer secret. Both go through
 * ConstantTimeEqual, which gathers the differences of all bytes in diff before testing it.
 */
#include "core/experimental/clashapi/auth.h"

namespace quorlane::clashapi {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool Authenticated(const Exchange& exchange, const std::string& secret) {
  if (secret.empty()) return true;
  const Request& request = exchange.request();
  if (request[http::field::upgrade] == "websocket") {
    auto token = exchange.Query("token");
    if (token && !token->empty()) return ConstantTimeEqual(*token, secret);
  }
  std::string_view header = request[http::field::authorization];
  // A missing header reads as empty text, has no blank and is refused here.
  auto blank = header.find(' ');
  if (blank == std::string_view::npos) return false;
  bool scheme_ok = header.substr(0, blank) == "Bearer";
  bool secret_ok = ConstantTimeEqual(header.substr(blank + 1), secret);
  return scheme_ok && secret_ok;
}

}  // namespace quorlane::clashapi
