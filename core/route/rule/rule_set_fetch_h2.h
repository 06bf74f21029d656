// Rule-set downloads over HTTP/2: one connection per server, kept in the
// `adapter::HTTPClient` so that every download through that client to the
// server shares it, redialled through the client's dialer when it ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/adapter/http_start_context.h"
#include "core/route/rule/rule_set_fetch.h"
#include "core/transport/tls/conn.h"

namespace quorlane::rule {

// Where a rule-set URL points.
struct FetchTarget {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path_and_query;
  std::string host_header;  // the host, with ":port" when the URL names one
  std::string Address() const;
};

// "rule-set download is larger than 67108864 bytes"
Error ErrRuleSetTooLarge();

// A TCP connection to the target through `dialer`; for an "https" target,
// TLS on it, offering HTTP/2 and HTTP/1.1. Exactly one of the two is set.
struct FetchConn {
  network::ConnPtr http1;  // plain, or TLS that did not negotiate HTTP/2
  tls::TLSConnPtr http2;
};
network::Task<Result<FetchConn>> DialFetchTarget(Context ctx, network::DialerPtr dialer, const FetchTarget& target);

class FetchHTTP2;

// The HTTP/2 connection the client keeps for the target, or null.
std::shared_ptr<FetchHTTP2> KeptHTTP2(adapter::HTTPClient& client, const FetchTarget& target);
// Keeps `conn` (which negotiated HTTP/2) in the client for the target and
// returns it; a request that receives nothing for `idle` fails.
std::shared_ptr<FetchHTTP2> KeepHTTP2(adapter::HTTPClient& client, const FetchTarget& target, network::ConnPtr conn,
                                      std::chrono::nanoseconds idle);

// One GET with "If-None-Match" when `etag` is not empty.
network::Task<Result<FetchResponse>> GetOverHTTP2(Context ctx, FetchHTTP2& h2, const FetchTarget& target,
                                                  std::string etag);

}  // namespace quorlane::rule
