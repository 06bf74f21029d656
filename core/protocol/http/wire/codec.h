// The HTTP proxy's own request fields and responses as pure functions:
// the CONNECT target, Basic proxy credentials and the short responses the
// server writes; the CONNECT request the client writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::httpproxy {

// "host[:port]" or "[v6][:port]", with `default_port` when none is given.
Result<network::Socksaddr> ParseAuthority(std::string_view authority, uint16_t default_port);

struct Credentials {
  std::string user;
  std::string password;
};
// The value of a Proxy-Authorization header of the Basic scheme; the
// errors never quote the header.
Result<Credentials> ParseBasicCredentials(std::string_view header);

// A response without a body that ends the connection; `extra` holds whole
// header lines.
std::string EncodeResponse(std::string_view status, std::string_view extra = {});
// The answer to a CONNECT in the request's HTTP version.
std::string EncodeEstablished(int major, int minor);

// The value of a Proxy-Authorization header of the Basic scheme.
std::string EncodeBasicCredentials(std::string_view user, std::string_view password);
// A CONNECT request for `target` with `host` as its Host header, `extra`
// whole header lines after it. Refused when the target or host holds a
// control character: a name that came from a client must not add lines
// to the request.
Result<std::string> EncodeConnect(std::string_view target, std::string_view host, std::string_view extra);

}  // namespace quorlane::httpproxy
