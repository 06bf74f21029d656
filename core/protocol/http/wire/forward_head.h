// What the proxy server decides from the heads of a forwarded request and
// its response, as pure functions: the absolute URL's server and origin
// form, the hop-by-hop fields, how a body is framed, and whether the
// client connection stays open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"
#include "core/protocol/http/wire/head.h"

namespace quorlane::httpproxy {

// An absolute request URL taken apart.
struct ProxyTarget {
  std::string scheme;     // in lower case
  std::string authority;  // host[:port], without user information
  std::string path;       // origin form: path and query, "/" when empty
  network::Socksaddr destination;
};
// The URL of a plain request ("http://host[:port]/path?query"); refused
// when it has no scheme or host. 443 is the default port of "https" and
// "wss", 80 of anything else.
Result<ProxyTarget> ParseProxyTarget(std::string_view target);

// The Host field for `authority`: a port 80 is dropped.
std::string HostField(std::string_view authority);

// Removes the fields that belong to one connection, not to the message:
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE, Trailers,
// Transfer-Encoding, Upgrade, Connection and those Connection names.
void RemoveHopByHop(Head& head);

// Whether `head` lists `token` in its Connection field (any letter case).
bool ConnectionHas(const Head& head, std::string_view token);

// The client asks to keep the connection for another request: not
// HTTP/1.0, and "Proxy-Connection: keep-alive".
bool WantsKeepAlive(const Head& request);

// How a message's body is delimited.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked, kToEnd };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
};
// A request's body: chunked, of a Content-Length, or none. A length that
// is not a number, or two that differ, or a transfer coding other than
// chunked is refused (the message cannot be delimited).
Result<BodyFraming> RequestFraming(const Head& request);
// A response's body to `method`: none for HEAD, 1xx, 204 and 304; else
// chunked, of a Content-Length, or up to the end of the stream.
Result<BodyFraming> ResponseFraming(const Head& response, std::string_view method);

// The size of a chunk from its size line ("1a3f;ext"); bounded so that
// sizes never overflow.
Result<uint64_t> ParseChunkSize(std::string_view line);

// The status code of a response head; 0 when it is not three digits.
int StatusCode(const Head& response);

}  // namespace quorlane::httpproxy
