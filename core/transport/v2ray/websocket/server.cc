/*
 * Upgrades HTTP requests to WebSocket streams and passes them to the handler. http_ accepts the
 * connections and calls ServeHTTP for a request, which checks the path, decodes early data, checks
 * the upgrade headers, replies 101 and then takes over the connection. A failure on the way ends
 * in Invalid, which logs it and, where no reply was tried yet, sends one.
 */
#include "core/transport/v2ray/websocket/server.h"

#include "core/common/network/replay.h"
#include "core/transport/v2ray/websocket/conn.h"
#include "core/transport/v2ray/websocket/handshake.h"

namespace quorlane::v2ray::websocket {

Server::Server(Context ctx, adapter::LoggerPtr logger, const option::V2RayWebsocketOptions& options,
               tls::TLSServerConfigPtr tls, std::shared_ptr<adapter::UpstreamHandler> handler)
    : logger_(logger),
      handler_(std::move(handler)),
      max_early_data_(options.max_early_data),
      early_data_header_name_(options.early_data_header_name) {
  path_ = options.path;
  // An empty path becomes "/" and "ws" becomes "/ws".
  if (path_.empty() || path_.front() != '/') path_.insert(path_.begin(), '/');
  http_ = std::make_unique<http1::Server>(
      std::move(ctx), std::move(logger), std::move(tls),
      [this](Context c, const http1::RequestHead& r, http1::Exchange& e) { return ServeHTTP(std::move(c), r, e); });
}

network::Task<Error> Server::Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) {
  // Keeps the server alive while the accept loop runs, because the callback given to http_ holds a
  // bare this.
  auto self = shared_from_this();
  co_return co_await http_->Serve(std::move(listener));
}

network::Task<Error> Server::ServePacket(std::shared_ptr<network::UdpPacketConn>) {
  co_return network::ErrInvalidArgument();
}

network::Task<void> Server::Invalid(const Context& ctx, http1::Exchange& exchange, int status, const Error& err) {
  // Status 0 means that the caller has already dealt with the reply, so the error is just logged.
  if (status > 0) (void)co_await exchange.Reply(status);
  if (logger_) logger_->ErrorContext(ctx, "process connection from ", exchange.Remote().String(), ": ", err);
}

network::Task<void> Server::ServeHTTP(Context ctx, const http1::RequestHead& request, http1::Exchange& exchange) {
  auto bad_path = [&] { return Error::New("bad path: " + request.path); };
  // The path may be longer than path_ in one case: early data is enabled and no header is named
  // for it. The extra text is then the data.
  if ((max_early_data_ == 0 || !early_data_header_name_.empty()) && request.path != path_)
    co_return co_await Invalid(ctx, exchange, 404, bad_path());
  std::string early;
  if (!early_data_header_name_.empty()) {
    // A missing or empty header means no early data and is not an error.
    auto value = http1::FirstValue(request.headers, early_data_header_name_).value_or("");
    if (!value.empty()) {
      auto decoded = DecodeEarlyData(value);
      if (!decoded) co_return co_await Invalid(ctx, exchange, 400, Wrap("decode early data", decoded.error()));
      early = std::move(*decoded);
    }
  } else {
    // Early data follows the path directly in the request target.
    std::string_view target = request.target;
    if (!target.starts_with(path_)) co_return co_await Invalid(ctx, exchange, 404, bad_path());
    // With path_ "/ws", the target "/ws_w" leaves "_w", which decodes to the byte 0xFF. A target
    // equal to path_ leaves nothing.
    auto decoded = DecodeEarlyData(target.substr(path_.size()));
    if (!decoded) co_return co_await Invalid(ctx, exchange, 400, Wrap("decode early data", decoded.error()));
    early = std::move(*decoded);
  }
  if (auto refusal = CheckRequest(request)) {
    // The 426 reply names the version this server speaks, so that the client can tell what to use.
    if (refusal->status == 426) {
      http1::HeaderList version;
      version.emplace_back("Sec-WebSocket-Version", "13");
      (void)co_await exchange.Reply(426, version);
    } else {
      (void)co_await exchange.Reply(refusal->status);
    }
    co_return co_await Invalid(ctx, exchange, 0, Wrap("upgrade websocket connection", Error::New(refusal->error)));
  }
  // CheckRequest has refused requests without this header, so the optional holds a value.
  std::string accept = AcceptKey(*http1::FirstValue(request.headers, "Sec-WebSocket-Key"));
  http1::HeaderList upgrade;
  upgrade.emplace_back("Upgrade", "websocket");
  upgrade.emplace_back("Connection", "Upgrade");
  upgrade.emplace_back("Sec-WebSocket-Accept", std::move(accept));
  // The 101 reply has to go out through the exchange before Hijack below takes the connection from
  // it.
  if (Error err = co_await exchange.Reply(101, upgrade))
    co_return co_await Invalid(ctx, exchange, 0, Wrap("upgrade websocket connection", err));
  auto source = http1::SourceAddress(request, exchange.Remote());
  network::ConnPtr conn = std::make_shared<WebsocketConn>(exchange.Hijack(), true, source);
  // These bytes came with the request and not in a frame, so they are copied and handed on
  // together with the stream.
  if (!early.empty()) {
    std::vector<network::Buffer> held;
    held.push_back(network::Buffer::Copy(std::as_bytes(std::span(early))));
    conn = std::make_shared<network::ReplayConn>(std::move(conn), std::move(held));
  }
  // Awaited, so this coroutine does not finish before NewStream does.
  adapter::FlowEnds ends{source, {}, nullptr};
  (void)co_await handler_->NewStream(http1::DupContext(ctx), std::move(conn), std::move(ends));
}

Result<ServerTransportPtr> NewServer(const Context& ctx, adapter::LoggerPtr logger,
                                     const option::V2RayWebsocketOptions& options, tls::TLSServerConfigPtr tls,
                                     std::shared_ptr<adapter::UpstreamHandler> handler) {
  return ServerTransportPtr(std::make_shared<Server>(ctx, std::move(logger), options, std::move(tls), std::move(handler)));
}

}  // namespace quorlane::v2ray::websocket
