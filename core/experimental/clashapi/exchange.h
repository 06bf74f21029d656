// One request on a controller connection, and the replies the handlers
// send on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::clashapi {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A served connection. Everything on it runs on its strand.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket socket);
  boost::beast::tcp_stream stream;
  // Streams wait on this timer; stopping or a new log entry cancels it.
  boost::asio::steady_timer wake;
  bool stopped = false;
  bool streaming = false;
  // From any thread: ends the connection. A stream gets a moment to send
  // its closing frame; anything else is closed at once.
  void Stop();
};

class Exchange {
 public:
  Exchange(std::shared_ptr<Connection> conn, const Request& request);

  const Request& request() const { return request_; }
  Connection& conn() { return *conn_; }
  std::shared_ptr<Connection> conn_ptr() { return conn_; }
  // The decoded path, and the query value of `key` (nothing when absent).
  const std::string& Path() const { return path_; }
  std::optional<std::string> Query(std::string_view key) const;
  // Path parameters of the matched route, still percent-encoded.
  std::map<std::string, std::string>& Params() { return params_; }
  // Headers added to every reply (the cross-origin layer's).
  http::fields& ReplyHeaders() { return reply_headers_; }

  boost::asio::awaitable<void> Reply(Response response);
  // Where replies go instead of the connection's own socket: a TLS or an
  // HTTP/2 connection carries them.
  using ReplySink = std::function<boost::asio::awaitable<void>(Response&)>;
  void SetReplySink(ReplySink sink) { sink_ = std::move(sink); }
  // Marks the connection as given over to a stream: it is not reused.
  void TakeOver() { taken_over_ = true; }
  bool taken_over() const { return taken_over_; }
  bool replied() const { return replied_; }

 private:
  std::shared_ptr<Connection> conn_;
  const Request& request_;
  std::string path_;
  std::string query_;
  std::map<std::string, std::string> params_;
  http::fields reply_headers_;
  ReplySink sink_;
  bool taken_over_ = false;
  bool replied_ = false;
};

// A reply with a JSON body; a line feed is appended to `json`.
Response JSONResponse(http::status status, std::string json);
// The error object {"message": message}.
Response ErrorResponse(http::status status, std::string_view message);
// The plain-text 404 of a path that nothing serves.
Response NotFoundPage();

}  // namespace quorlane::clashapi
