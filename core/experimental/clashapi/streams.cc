#include "core/experimental/clashapi/streams.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/common/network/task_group.h"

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
      // One frame per message: a snapshot of many connections would
      // otherwise go out in a hundred small frames, each its own write.
      ws_->auto_fragment(false);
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

// What a client sends on a stream whose server never reads: for a
// WebSocket its frames, of which only a close frame matters; for an HTTP
// stream nothing that matters. Told the bytes as they come, it answers
// whether the client has said goodbye.
class ClientBytes {
 public:
  explicit ClientBytes(bool websocket) : websocket_(websocket) {}
  bool Goodbye(const unsigned char* data, size_t size) {
    if (!websocket_) return false;
    head_.append(reinterpret_cast<const char*>(data), size);
    for (;;) {
      size_t skip = std::min<uint64_t>(skip_, head_.size());
      head_.erase(0, skip);
      skip_ -= skip;
      if (skip_ > 0 || head_.size() < 2) return false;
      auto byte = [&](size_t i) { return static_cast<unsigned char>(head_[i]); };
      if ((byte(0) & 0x0f) == 0x8) return true;
      uint64_t length = byte(1) & 0x7f;
      size_t at = 2, extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      size_t mask = byte(1) & 0x80 ? 4 : 0;
      if (head_.size() < at + extra + mask) return false;
      if (extra) {
        length = 0;
        for (size_t i = 0; i < extra; ++i) length = length << 8 | byte(at + i);
      }
      head_.erase(0, at + extra + mask);
      skip_ = length;
    }
  }

 private:
  bool websocket_;
  std::string head_;   // bytes of a frame head not yet complete
  uint64_t skip_ = 0;  // payload bytes still to pass over
};

// Reads the client's side of a stream until it ends, fails or says
// goodbye, then marks the stream gone and wakes its writer. Ends quietly
// when the writer is done first and cancels the read.
asio::awaitable<void> WatchClient(std::shared_ptr<Connection> conn, bool websocket, std::shared_ptr<bool> gone) {
  ClientBytes bytes(websocket);
  unsigned char buffer[512];
  // Once the writer is done the socket's reads are the close handshake's.
  while (!*gone) {
    boost::system::error_code ec;
    size_t n = co_await conn->stream.socket().async_read_some(asio::buffer(buffer),
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (*gone) co_return;
    if (ec || bytes.Goodbye(buffer, n)) break;
  }
  *gone = true;
  conn->wake.cancel();
}

// Sends what `next` makes every `period` until the stream ends; `next`
// may fill the buffer it is given and returns the message. The first
// message goes out at once when `immediate`. Aligned ticks fall on whole
// multiples of the period, so that streams of one period tick together.
template <typename Next>
asio::awaitable<void> Tick(Exchange& exchange, Next next, std::chrono::milliseconds period = 1s,
                           bool immediate = false, bool aligned = false) {
  StreamWriter writer(exchange);
  if (!co_await writer.Start()) co_return;
  Connection& conn = exchange.conn();
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now();
  if (aligned) {
    // The first tick comes at least half a period after the start.
    auto since_epoch = (deadline + period / 2).time_since_epoch();
    deadline = std::chrono::steady_clock::time_point(since_epoch - since_epoch % period);
  }
  bool failed = false;
  for (bool first = true;; first = false) {
    if (!(first && immediate)) {
      deadline += period;
      if (!co_await WaitUntil(conn, deadline)) break;
    }
    buffer.clear();
    const std::string& message = next(buffer);
    if (!co_await writer.Send(message)) {
      failed = true;
      break;
    }
  }
  co_await writer.End(failed);
}

}  // namespace

asio::awaitable<void> ServeTraffic(Exchange& exchange, TrafficSource& traffic) {
  auto previous = traffic.Total();
  co_await Tick(exchange, [&](std::string& buffer) -> const std::string& {
    auto current = traffic.Total();
    nlohmann::ordered_json message{{"up", current.first - previous.first}, {"down", current.second - previous.second}};
    previous = current;
    buffer = message.dump();
    buffer.push_back('\n');
    return buffer;
  });
}

asio::awaitable<void> ServeMemory(Exchange& exchange, TrafficSource& traffic) {
  bool first = true;
  co_await Tick(exchange, [&](std::string& buffer) -> const std::string& {
    uint64_t inuse = first ? 0 : traffic.SnapshotMemory();
    first = false;
    nlohmann::ordered_json message{{"inuse", inuse}, {"oslimit", uint64_t{0}}};
    buffer = message.dump();
    buffer.push_back('\n');
    return buffer;
  });
}

asio::awaitable<void> ServeSnapshots(Exchange& exchange, std::chrono::milliseconds interval,
                                     std::function<std::shared_ptr<const std::string>()> snapshot) {
  // Held until the next message, so the text outlives its write.
  std::shared_ptr<const std::string> text;
  auto next = [&](std::string&) -> const std::string& {
    text = snapshot();
    return *text;
  };
  co_await Tick(exchange, next, interval, true, true);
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
    if (auto conn = weak.lock()) asio::post(conn->stream.get_executor(), [conn] { conn->wake.cancel(); });
  });

  StreamWriter writer(exchange);
  bool failed = false;
  if (co_await writer.Start()) {
    Connection& conn = exchange.conn();
    // A quiet core sends nothing for long, so a failed write cannot be what
    // tells that the client has gone: its end of the socket tells.
    auto gone = std::make_shared<bool>(false);
    // Ends when the socket is cancelled below or closed.
    network::SpawnConnectionTask(
        conn.stream.get_executor(),
        WatchClient(exchange.conn_ptr(), exchange.request()[http::field::upgrade] == "websocket", gone));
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
      if (failed || *gone || subscription->Done()) break;
      if (!co_await WaitUntil(conn, std::chrono::steady_clock::time_point::max()) || *gone) break;
    }
    // The watcher's read ends before the close handshake reads.
    failed |= *gone;
    *gone = true;
    boost::system::error_code ec;
    conn.stream.socket().cancel(ec);
    co_await writer.End(failed);
  }
  subscription->SetNotify({});
  logs.UnSubscribe(subscription);
}

}  // namespace quorlane::clashapi
