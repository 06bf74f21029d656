/*
 * Supplies the body-limit error and the status line text that HTTP responses carry.
 */
#include "core/dns/transport/http_client.h"

namespace quorlane::dns {

// The error is built on first use and never deleted, so the reference stays valid even while other
// statics are destroyed at exit.
const Error& ErrBodyTooLarge() {
  static const Error* e = new Error(Error::New("response body too large"));
  return *e;
}

std::string StatusText(int code) {
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  std::string out = std::to_string(code);
  for (const auto& [known, reason] : kReasons)
    if (known == code) return out + " " + reason;
  // A code without an entry in the table gives the bare number: 404 becomes "404 Not Found", but
  // 418 becomes "418".
  return out;
}

}  // namespace quorlane::dns
