// The h2mux session: every inner stream is an HTTP/2 stream (a POST and its
// 200 response), driven by nghttp2 from memory on the connection's
// executor. Windows are given back only as readers take data, so a stream
// whose reader stops holds at most its window.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/transport/mux/session.h"

namespace quorlane::mux {

using H2Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the server side sees it.
struct H2Request {
  std::string method, path;
  H2Headers headers;  // regular fields, names in lower case
};

// What each stream's request and response carry: h2mux's fixed ones by
// default, a transport's own (gRPC's path and content type) otherwise.
struct H2Exchange {
  std::string path = "/";
  std::string authority = "mux";
  H2Headers request_headers;   // client: sent with every request
  H2Headers response_headers;  // server: sent with every 200
  // Server: checks a request; an error answers it with 404 and drops it.
  std::function<Error(const H2Request&)> check;
  // Client: the error a response with another status than 200 ends the
  // stream's reads with.
  std::function<Error(int status)> refused;
};

SessionPtr NewH2Session(network::ConnPtr conn, bool client, KeepAlive keep_alive,
                        std::shared_ptr<const H2Exchange> exchange = nullptr);

}  // namespace quorlane::mux
