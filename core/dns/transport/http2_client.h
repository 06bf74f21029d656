// The HTTP/2 client of the HTTPS DNS server and of rule-set downloads: one
// connection carries every request at once as streams; a connection that failed or was told to go
// away is replaced by a new one at the next request. A request the server
// never processed on a reused connection (refused by a GOAWAY, or the
// connection dropped first) is sent once more on a new connection.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/dns/transport/http_client.h"
#include "core/dns/transport/pool.h"

namespace quorlane::dns {

class HTTP2Conn;

struct HTTP2ClientOptions {
  // A longer response body fails its request with ErrBodyTooLarge.
  size_t max_body = kMaxHTTPBody;
  // Whether responses carry their fields (HTTPResponse::headers).
  bool keep_headers = false;
  // The receive window of every stream and of the connection; 0 keeps the
  // protocol's 65535 bytes, enough for DNS messages but slow for a large
  // body over a long round trip.
  uint32_t receive_window = 0;
  // A request that receives nothing for this long fails with a time-out;
  // zero for no limit.
  std::chrono::nanoseconds idle{0};
};

class HTTP2Client {
 public:
  // `dial` gives a TLS connection that negotiated "h2".
  explicit HTTP2Client(TLSDialFunc dial, HTTP2ClientOptions options = {});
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
  HTTP2ClientOptions options_;
  ConnPool<ConnPtr> pool_;
  std::mutex mu_;
  std::weak_ptr<HTTP2Conn> last_;
};

}  // namespace quorlane::dns
