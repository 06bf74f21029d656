// One HTTP GET of a rule-set file through an `adapter::HTTPClient`, whose
// connections go through the download outbound; "https" URLs speak TLS
// verified against the certificate store's roots, and HTTP/2 when the
// server's handshake chooses it (HTTP/1.1 otherwise).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/adapter/http_start_context.h"
#include "core/common/context.h"
#include "core/common/result.h"

namespace quorlane::rule {

// The most a rule-set download may carry.
inline constexpr size_t kMaxRuleSetDownload = 64u << 20;

// How long a download may receive nothing before it fails. The request as
// a whole has no limit: a slow server that keeps sending is waited for.
inline constexpr std::chrono::seconds kRuleSetIdleTimeout{30};

struct FetchResponse {
  unsigned status = 0;
  std::string reason;
  std::string etag;
  std::vector<uint8_t> body;  // read only for status 200
};

// Sends "If-None-Match" when `etag` is not empty. Blocks the calling thread,
// which must not be an I/O thread; ending `ctx` aborts the request, and so
// does `idle` without a byte from the server. Tests shorten `idle`.
Result<FetchResponse> FetchRuleSet(const Context& ctx, adapter::HTTPClient& client, const std::string& url,
                                   const std::string& etag, std::chrono::nanoseconds idle = kRuleSetIdleTimeout);

// The URL with the password of its userinfo removed, for log lines.
std::string RedactURL(const std::string& url);

}  // namespace quorlane::rule
