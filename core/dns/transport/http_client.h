// What the HTTPS DNS server's two HTTP clients share: one request (a POST
// of a DNS message there), its response with a body no longer than a DNS
// message unless the client allows more, and the hook that dials a TLS
// connection for them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/dns/message.h"
#include "core/transport/tls/conn.h"

namespace quorlane::dns {

// A body over this size is refused, never buffered whole.
inline constexpr size_t kMaxHTTPBody = 65535;

struct HTTPRequest {
  std::string authority;  // host, with ":port" when not 443
  std::string target;     // path and query, escaped
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::string method = "POST";  // a request of another method with no body sends none
};

struct HTTPResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  Message body;
  // The response's fields, names in lower case, when the client keeps them.
  std::vector<std::pair<std::string, std::string>> headers;
};

using TLSDialFunc = std::function<network::Task<Result<tls::TLSConnPtr>>(Context)>;

// "response body too large"
const Error& ErrBodyTooLarge();

// A status code with its standard reason, as "404 Not Found".
std::string StatusText(int code);

}  // namespace quorlane::dns
