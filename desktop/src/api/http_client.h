// One HTTPS exchange with the subscription service or a bootstrap host:
// a fresh libcurl handle per request (nothing pooled), the service's
// default headers, 15 s in total and 8 s to connect, the system's roots
// with peer and host verification always on, https only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.h"

namespace tamrik {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  bool post = false;
  std::string url;
  std::optional<std::string> bearer;     // the device token
  std::optional<std::string> json_body;  // compact JSON text
  long timeout_ms = 0;                    // the whole exchange's limit; 0: the service's 15 s
  size_t max_body = 0;                    // a longer body fails the exchange; 0: no limit
};

// Sends the request; a response of any status is a success, a transport
// failure gives the client's description of it.
quorlane::Result<HttpResponse> HttpSend(const HttpRequest& request);

// "503 Service Unavailable"; "<unknown status code>" for a number without
// a standard reason phrase.
std::string StatusText(long status);

}  // namespace tamrik
