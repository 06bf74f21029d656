// An in-memory stream pair: what one end writes, the other reads. The
// proxy server writes a plain request into one end while the router relays
// the other to the request's server, so a forwarded request is routed,
// tracked and dialled like any other stream. The routed end is told by the
// relay whether the server could be reached.
#pragma once

#include <memory>

#include "core/common/network/conn.h"

namespace quorlane::httpproxy {

// Whether the routed end's server could be reached, as the relay reports.
class RoutedOutcome {
 public:
  virtual ~RoutedOutcome() = default;
  // The failure the relay reported; none while none was reported.
  virtual Error Failure() const = 0;
};

struct Pipe {
  network::ConnPtr proxy;   // the proxy server's end
  network::ConnPtr routed;  // handed to the router; reports the dial's outcome
  std::shared_ptr<const RoutedOutcome> outcome;  // of `routed`
};

// Both ends belong to `executor`. `client` is the address the routed end
// reports as its remote (the proxy's client), `local` its local address.
Pipe NewPipe(const network::Executor& executor, const network::Socksaddr& client, const network::Socksaddr& local);

}  // namespace quorlane::httpproxy
