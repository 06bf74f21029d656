/*
 * Splits a request's target into path and query for the handlers, and sends their replies over the
 * connection or through a substitute sink. Handlers build a Response with the helpers at the end
 * and pass it to Exchange::Reply, which fits it to the request. Connection::Stop ends a connection
 * from outside by posting to its executor.
 */
#include "core/experimental/clashapi/exchange.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

namespace quorlane::clashapi {
namespace asio = boost::asio;

Connection::Connection(asio::ip::tcp::socket socket) : stream(std::move(socket)), wake(stream.get_executor()) {}

void Connection::Stop() {
  // The captured self keeps the connection alive until the posted work has run.
  asio::post(stream.get_executor(), [this, self = shared_from_this()] {
    stopped = true;
    wake.cancel();
    if (streaming) {
      stream.expires_after(std::chrono::seconds(1));
    } else {
      boost::system::error_code ec;
      stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
    }
  });
}

// The request is held by reference and must outlive the exchange. "/a%20b?x=1" gives the path "/a
// b" and the query "x=1"; a path that does not parse is kept undecoded.
Exchange::Exchange(std::shared_ptr<Connection> conn, const Request& request)
    : conn_(std::move(conn)), request_(request) {
  std::string_view target = request_.target();
  auto question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) query_ = std::string(target.substr(question + 1));
  std::string raw(raw_path);
  auto parsed = boost::urls::parse_origin_form(raw);
  path_ = parsed ? std::string(parsed->path()) : raw;
}

std::optional<std::string> Exchange::Query(std::string_view key) const {
  std::string target = "/?" + query_;  // the view below points into it
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // The first match wins; "?k" gives an empty string, unlike an absent key.
  for (auto param : parsed->params(opts))
    if (param.key == key) return param.has_value ? param.value : std::string();
  return std::nullopt;
}

asio::awaitable<void> Exchange::Reply(Response response) {
  // Set before sending, so a reply that fails to go out counts too.
  replied_ = true;
  for (const auto& field : reply_headers_) response.insert(field.name_string(), field.value());
  response.version(request_.version());
  response.keep_alive(request_.keep_alive());
  // Comes last because it derives the length headers from the finished body and version.
  response.prepare_payload();
  if (sink_) {
    co_await sink_(response);
    co_return;
  }
  boost::system::error_code ec;
  co_await http::async_write(conn_->stream, response, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) taken_over_ = true;  // the connection is unusable
}

Response JSONResponse(http::status status, std::string json) {
  Response response{status, 11};
  response.set(http::field::content_type, "application/json");
  json.push_back('\n');
  response.body() = std::move(json);
  return response;
}

Response ErrorResponse(http::status status, std::string_view message) {
  nlohmann::ordered_json body{{"message", message}};
  return JSONResponse(status, body.dump());
}

Response NotFoundPage() {
  Response response{http::status::not_found, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = "404 page not found\n";
  return response;
}

}  // namespace quorlane::clashapi
