/*
 * Serves HTTP requests over TLS on a connection whose socket is already open. The socket is
 * wrapped in an adapter for the TLS handshake, and the negotiated protocol then picks one of two
 * request loops. Each loop feeds decrypted bytes to a parser or session, builds an Exchange per
 * finished request and sets its reply sink before calling the handler, so that the response comes
 * back here to be written through TLS. One coroutine does all this, so the requests of a
 * connection are handled strictly in turn.
 */
#include "core/experimental/clashapi/tls_serve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <sstream>

#include "core/common/network/conn.h"
#include "core/common/network/errors.h"
#include "core/experimental/clashapi/h2_server.h"
#include "core/transport/tls/server.h"

namespace quorlane::clashapi {
namespace asio = boost::asio;

namespace {

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// The served connection's socket as the stream the TLS layer reads and
// writes; the connection keeps owning the socket.
class SocketConn final : public network::Conn {
 public:
  explicit SocketConn(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    // Failures come back as values, not exceptions. The peer's end of stream is one of them, so it
    // reaches the TLS layer as an error and not as a count of zero.
    auto [ec, n] = co_await conn_->stream.socket().async_read_some(asio::buffer(out.data(), out.size()),
                                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return network::FromErrorCode(ec);
    co_return n;
  }
  network::Task<Error> Write(std::span<const std::byte> data) override {
    // The composed write goes on until all of the data is out or an error stops it, so the count
    // adds nothing.
    auto [ec, n] = co_await asio::async_write(conn_->stream.socket(), asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec ? network::FromErrorCode(ec) : Error();
  }
  Error Close() override {
    conn_->Stop();
    return {};
  }
  network::Socksaddr LocalAddr() const override {
    // With an error code the call does not throw on a closed socket; a default endpoint is
    // converted instead.
    boost::system::error_code ec;
    return network::Socksaddr::FromEndpoint(conn_->stream.socket().local_endpoint(ec));
  }
  network::Socksaddr RemoteAddr() const override {
    boost::system::error_code ec;
    return network::Socksaddr::FromEndpoint(conn_->stream.socket().remote_endpoint(ec));
  }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return conn_->stream.get_executor(); }

 private:
  std::shared_ptr<Connection> conn_;
};

std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

asio::awaitable<void> ServeHTTP1(std::shared_ptr<Connection> conn, tls::TLSConn& tls, const Handler& handler) {
  // Outlives the single request: bytes read past the end of one request stay here and begin the
  // next, which keeps pipelined requests intact.
  std::string in;
  std::array<std::byte, 16 * 1024> chunk;
  while (!conn->stopped) {
    // The parser's own limits bound a request's head and body.
    http::request_parser<http::string_body> parser;
    // Lets one put run from the head on into the body instead of stopping after the head.
    parser.eager(true);
    for (;;) {
      boost::system::error_code ec;
      if (!in.empty()) {
        // The parser may take fewer bytes than offered. Half a request line gives need_more with
        // nothing used, so those bytes stay in the buffer and are offered again with the next
        // chunk.
        size_t used = parser.put(asio::buffer(in), ec);
        in.erase(0, used);
        if (parser.is_done()) break;
        if (ec && ec != http::error::need_more) co_return;
        if (!ec && used > 0 && !in.empty()) continue;
      }
      auto n = co_await tls.Read(chunk);
      if (!n) co_return;
      in.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    Request request = parser.release();
    Exchange exchange(conn, request);
    bool failed = false;
    // The sink returns no value, so the outcome of the write comes out through `failed`, which is
    // looked at once the handler has finished.
    Exchange::ReplySink sink = [&tls, &failed](Response& response) -> asio::awaitable<void> {
      std::ostringstream text;
      text << response;
      std::string bytes = std::move(text).str();
      failed = static_cast<bool>(co_await tls.Write(Bytes(bytes)));
    };
    exchange.SetReplySink(sink);
    co_await handler(exchange);
    if (failed || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> ServeH2(std::shared_ptr<Connection> conn, tls::TLSConn& tls, const Handler& handler) {
  H2ServerSession session;
  std::string out;
  std::array<std::byte, 16 * 1024> chunk;
  for (;;) {
    // Requests are answered one after another: the handlers answer at once.
    while (auto pending = session.NextRequest()) {
      // Stands as the answer when a handler returns without replying, so the stream still gets a
      // response.
      Response reply{http::status::internal_server_error, 11};
      Exchange exchange(conn, pending->request);
      Exchange::ReplySink sink = [&reply](Response& response) -> asio::awaitable<void> {
        reply = std::move(response);
        co_return;
      };
      exchange.SetReplySink(sink);
      co_await handler(exchange);
      session.Respond(pending->stream_id, reply);
    }
    out.clear();
    // The session does no socket work itself: output is collected here and written before the
    // Alive check, so last frames go out before the connection ends.
    if (session.Send(out)) co_return;
    if (!out.empty() && co_await tls.Write(Bytes(out))) co_return;
    if (!session.Alive() || conn->stopped) co_return;
    auto n = co_await tls.Read(chunk);
    if (!n) co_return;
    if (session.Receive(std::span(chunk).first(*n))) {
      // The GOAWAY that tells the client why, then the end.
      out.clear();
      if (!session.Send(out) && !out.empty()) (void)co_await tls.Write(Bytes(out));
      co_return;
    }
  }
}

}  // namespace

// `config` and `handler` are references used across suspensions, so the caller must keep both
// alive until this coroutine ends.
asio::awaitable<void> ServeTLS(std::shared_ptr<Connection> conn, tls::TLSServerConfig& config, const Handler& handler) {
  auto socket = std::make_shared<SocketConn>(conn);
  auto handshake = co_await tls::ServerHandshake(Context::Background(), socket, config);
  if (!handshake) co_return;
  tls::TLSConnPtr tls_conn = std::move(*handshake);
  if (tls_conn->State().negotiated_protocol == "h2")
    co_await ServeH2(conn, *tls_conn, handler);
  else
    co_await ServeHTTP1(conn, *tls_conn, handler);
}

}  // namespace quorlane::clashapi
