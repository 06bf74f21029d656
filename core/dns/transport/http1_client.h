// The HTTP/1.1 client of the HTTPS DNS server: keep-alive connections, one
// request at a time each, idle ones reused oldest first. A request that
// fails on a reused connection before any response byte arrived (the server
// closed it while idle) is sent once more on a new connection.
#pragma once

#include <memory>

#include "core/dns/transport/http1_response.h"
#include "core/dns/transport/pool.h"

namespace quorlane::dns {

// The request as it goes on the wire.
std::string HTTP1RequestHead(const HTTPRequest& request);

class HTTP1Client {
 public:
  explicit HTTP1Client(TLSDialFunc dial);
  ~HTTP1Client();
  HTTP1Client(const HTTP1Client&) = delete;
  HTTP1Client& operator=(const HTTP1Client&) = delete;

  network::Task<Result<HTTPResponse>> RoundTrip(Context ctx, const HTTPRequest& request);
  void CloseIdleConnections() { pool_.CloseIdle(); }

 private:
  struct Conn {
    tls::TLSConnPtr tls;
    std::shared_ptr<network::BufferedConn> stream;
  };
  using ConnPtr = std::shared_ptr<Conn>;
  network::Task<Result<ConnPtr>> Dial(Context ctx);

  TLSDialFunc dial_;
  ConnPool<ConnPtr> pool_;
};

}  // namespace quorlane::dns
