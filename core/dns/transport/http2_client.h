// The HTTP/2 client of the HTTPS DNS server: one connection carries every
// request at once as streams; a connection that failed or was told to go
// away is replaced by a new one at the next request. A request the server
// never processed on a reused connection (refused by a GOAWAY, or the
// connection dropped first) is sent once more on a new connection.
#pragma once

#include <memory>
#include <mutex>

#include "core/dns/transport/http_client.h"
#include "core/dns/transport/pool.h"

namespace quorlane::dns {

class HTTP2Conn;

class HTTP2Client {
 public:
  // `dial` gives a TLS connection that negotiated "h2".
  explicit HTTP2Client(TLSDialFunc dial);
  ~HTTP2Client();
  HTTP2Client(const HTTP2Client&) = delete;
  HTTP2Client& operator=(const HTTP2Client&) = delete;

  network::Task<Result<HTTPResponse>> RoundTrip(Context ctx, const HTTPRequest& request);
  // Closes the connection when no request is under way on it.
  void CloseIdleConnections();

 private:
  using ConnPtr = std::shared_ptr<HTTP2Conn>;
  network::Task<Result<ConnPtr>> Dial(Context ctx);

  TLSDialFunc dial_;
  ConnPool<ConnPtr> pool_;
  std::mutex mu_;
  std::weak_ptr<HTTP2Conn> last_;
};

}  // namespace quorlane::dns
