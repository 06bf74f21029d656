// The h2mux session: every inner stream is an HTTP/2 stream (a request and
// its 200 response), driven by nghttp2 from memory on the connection's
// executor. Windows are given back only as readers take data, so a stream
// whose reader stops holds at most its window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/transport/mux/session.h"

namespace quorlane::mux {

using H2Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the server side sees it.
struct H2Request {
  uint32_t stream_id = 0;
  std::string method, path, authority;
  H2Headers headers;  // regular fields, names in lower case
};

// A request the server's check turned down: its status and why.
struct H2Refusal {
  int status = 404;
  Error reason;
};

// What each stream's request and response carry: h2mux's fixed ones by
// default, a transport's own (gRPC's and the HTTP transport's path,
// method, authority and fields) otherwise.
struct H2Exchange {
  std::string method = "POST";
  std::string path = "/";
  std::string authority = "mux";
  // When not empty, each request names one of these, picked at random.
  std::vector<std::string> authorities;
  H2Headers request_headers;   // client: sent with every request
  H2Headers response_headers;  // server: sent with every 200
  // Server: checks a request; a refusal answers it with its status and
  // drops the stream.
  std::function<std::optional<H2Refusal>(const H2Request&)> check;
  // Server: fields of one accepted stream's 200 besides response_headers
  // (a value drawn afresh for each response).
  std::function<H2Headers(uint32_t stream_id)> response_fields;
  // Client: the error a response with another status than 200 ends the
  // stream's reads with.
  std::function<Error(int status)> refused;
  // Client: asked for each regular field of a response; an error ends the
  // stream's reads with it.
  std::function<Error(std::string_view name, std::string_view value)> response_field;
};

SessionPtr NewH2Session(network::ConnPtr conn, bool client, KeepAlive keep_alive,
                        std::shared_ptr<const H2Exchange> exchange = nullptr);

}  // namespace quorlane::mux
