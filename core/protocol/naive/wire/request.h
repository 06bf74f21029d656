// The checks a naive inbound makes on every CONNECT request before it
// answers, whatever the HTTP version: the method, the "Padding" opt-in and
// the Basic proxy credentials; then where the tunnel goes and where it
// comes from. Pure functions over the request's fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/network/socksaddr.h"
#include "core/transport/auth/authenticator.h"

namespace quorlane::naive {

// The fields of a request the checks read; absent headers are empty.
struct RequestFields {
  std::string_view method;
  std::string_view padding;
  std::string_view proxy_authorization;
};

// A request turned down: the status an HTTP/2 or HTTP/3 client gets and
// the reason logged.
struct Refusal {
  int status = 400;
  std::string reason;
};

// The user the request authenticates as, or why it is refused.
struct Admission {
  std::optional<Refusal> refusal;
  std::string user;
};
Admission CheckRequest(const RequestFields& request, const auth::Authenticator& users);

// The user name and password of a "Basic" credentials value; nothing when
// the value is not of that form.
std::optional<std::pair<std::string, std::string>> ParseBasicAuthorization(std::string_view value);

// The tunnel's destination: "-connect-authority" when given, else the
// request target's host, else Host. A text without a port gives port 0;
// square brackets are dropped and IPv4-mapped addresses unwrapped.
network::Socksaddr TunnelDestination(std::string_view connect_authority, std::string_view target,
                                     std::string_view host);
network::Socksaddr ParseDestination(std::string_view text);

}  // namespace quorlane::naive
