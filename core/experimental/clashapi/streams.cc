#include "core/experimental/clashapi/streams.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

namespace quorlane::clashapi {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

namespace {

// One stream's transport: a WebSocket or a chunked HTTP reply.
class StreamWriter {
 public:
  explicit StreamWriter(Exchange& exchange) : exchange_(exchange), conn_(exchange.conn()) {}

  // Upgrades or sends the reply head; false when that failed (a failed
  // handshake has been answered by the WebSocket layer).
  asio::awaitable<bool> Start() {
    exchange_.TakeOver();
    conn_.streaming = true;
    boost::system::error_code ec;
    if (exchange_.request()[http::field::upgrade] == "websocket") {
      ws_.emplace(conn_.stream);
      ws_->text(true);
      co_await ws_->async_accept(exchange_.request(), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }
    http::response<http::empty_body> head{http::status::ok, exchange_.request().version()};
    for (const auto& field : exchange_.ReplyHeaders()) head.insert(field.name_string(), field.value());
    head.set(http::field::content_type, "application/json");
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    co_await http::async_write_header(conn_.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<bool> Send(const std::string& message) {
    boost::system::error_code ec;
    if (ws_)
      co_await ws_->async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
    else
      co_await asio::async_write(conn_.stream, http::make_chunk(asio::buffer(message)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Closes the WebSocket, or ends the chunked reply; best effort.
  asio::awaitable<void> End(bool failed) {
    if (failed) co_return;
    conn_.stream.expires_after(1s);
    boost::system::error_code ec;
    if (ws_)
      co_await ws_->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    else
      co_await asio::async_write(conn_.stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  Exchange& exchange_;
  Connection& conn_;
  std::optional<websocket::stream<boost::beast::tcp_stream&>> ws_;
};

// Waits until `deadline`; false once the connection is stopped.
asio::awaitable<bool> WaitUntil(Connection& conn, std::chrono::steady_clock::time_point deadline) {
  if (conn.stopped) co_return false;
  conn.wake.expires_at(deadline);
  boost::system::error_code ec;
  co_await conn.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !conn.stopped;
}

// Sends what `next` makes once a second until the stream ends.
template <typename Next>
asio::awaitable<void> Tick(Exchange& exchange, Next next) {
  StreamWriter writer(exchange);
  if (!co_await writer.Start()) co_return;
  Connection& conn = exchange.conn();
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now();
  bool failed = false;
  for (;;) {
    deadline += 1s;
    if (!co_await WaitUntil(conn, deadline)) break;
    buffer.clear();
    next(buffer);
    if (!co_await writer.Send(buffer)) {
      failed = true;
      break;
    }
  }
  co_await writer.End(failed);
}

}  // namespace

asio::awaitable<void> ServeTraffic(Exchange& exchange, TrafficSource& traffic) {
  auto previous = traffic.Total();
  co_await Tick(exchange, [&](std::string& buffer) {
    auto current = traffic.Total();
    nlohmann::ordered_json message{{"up", current.first - previous.first},
                                   {"down", current.second - previous.second}};
    previous = current;
    buffer = message.dump();
    buffer.push_back('\n');
  });
}

asio::awaitable<void> ServeMemory(Exchange& exchange, TrafficSource& traffic) {
  bool first = true;
  co_await Tick(exchange, [&](std::string& buffer) {
    uint64_t inuse = first ? 0 : traffic.SnapshotMemory();
    first = false;
    nlohmann::ordered_json message{{"inuse", inuse}, {"oslimit", uint64_t{0}}};
    buffer = message.dump();
    buffer.push_back('\n');
  });
}

asio::awaitable<void> ServeLogs(Exchange& exchange, log::ObservableFactory& logs) {
  auto level_text = exchange.Query("level").value_or("");
  if (level_text.empty()) level_text = "info";
  auto level = log::ParseLevel(level_text);
  if (!level) {
    co_await exchange.Reply(ErrorResponse(http::status::bad_request, "Body invalid"));
    co_return;
  }
  auto subscribed = logs.Subscribe();
  if (!subscribed) {
    Response response{http::status::no_content, 11};
    co_await exchange.Reply(std::move(response));
    co_return;
  }
  log::EntrySubscription subscription = *subscribed;
  std::weak_ptr<Connection> weak = exchange.conn_ptr();
  subscription->SetNotify([weak] {
    if (auto conn = weak.lock())
      asio::post(conn->stream.get_executor(), [conn] { conn->wake.cancel(); });
  });

  StreamWriter writer(exchange);
  bool failed = false;
  if (co_await writer.Start()) {
    Connection& conn = exchange.conn();
    std::string buffer;
    for (;;) {
      while (auto entry = subscription->TryNext()) {
        if (entry->level > *level) continue;
        nlohmann::ordered_json message{{"type", log::FormatLevel(entry->level)}, {"payload", entry->message}};
        buffer = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        buffer.push_back('\n');
        if (!co_await writer.Send(buffer)) {
          failed = true;
          break;
        }
      }
      if (failed || subscription->Done()) break;
      if (!co_await WaitUntil(conn, std::chrono::steady_clock::time_point::max())) break;
    }
    co_await writer.End(failed);
  }
  subscription->SetNotify({});
  logs.UnSubscribe(subscription);
}

}  // namespace quorlane::clashapi
