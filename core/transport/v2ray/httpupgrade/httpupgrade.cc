/*
 * Opens and accepts streams on HTTP/1.1 connections that one upgrade exchange turns into raw byte
 * streams. NewClient builds the request text once; each DialContext then dials, writes it, checks
 * the reply and returns the connection. On the other side an http1::Server reads the head and
 * calls ServeHTTP, which checks the request, answers 101 and hands the connection to the stream
 * handler. The exchange names "websocket" as its protocol, yet the client adds no
 * Sec-WebSocket-Key and the server refuses a request that carries one.
 */
#include "core/transport/v2ray/httpupgrade/httpupgrade.h"

#include <algorithm>

#include "core/common/network/replay.h"
#include "core/transport/tls/dialer.h"
#include "core/transport/v2ray/http1/client_head.h"
#include "core/transport/v2ray/websocket/handshake.h"

namespace quorlane::v2ray::httpupgrade {

std::string UpgradeRequest(std::string_view path, std::string_view host, const option::HeaderMap& headers) {
  std::string out = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nUser-Agent: ";
  auto ua = headers.find("User-Agent");
  // A missing User-Agent, or one with an empty value list, falls back to the default; of several
  // values only the first is sent.
  out += ua != headers.end() && !ua->second.empty() ? ua->second.front() : std::string(websocket::kDefaultUserAgent);
  out += "\r\n";
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [name, values] : headers) {
    // Both are already written above, Host from the `host` argument, so copying them would send
    // them twice.
    if (name == "Host" || name == "User-Agent") continue;
    // The canonical form serves only this test: "upgrade" in whatever case gives way to the pair
    // added below, while other names go out as configured.
    std::string canonical = http1::CanonicalName(name);
    if (canonical == "Connection" || canonical == "Upgrade") continue;
    for (const auto& v : values) lines.emplace_back(name, v);
  }
  lines.emplace_back("Connection", "Upgrade");
  lines.emplace_back("Upgrade", "websocket");
  // The stable sort keeps several values of one name in their configured order. Names compare by
  // byte, so "X-A" comes before "accept".
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : lines) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

Error CheckUpgradeReply(const http1::ResponseHead& reply) {
  // A missing header reads as "" and fails the comparison, so the status, Connection and Upgrade
  // must all be right.
  if (reply.status == 101 &&
      http1::EqualsIgnoreCase(http1::FirstValue(reply.headers, "Connection").value_or(""), "upgrade") &&
      http1::EqualsIgnoreCase(http1::FirstValue(reply.headers, "Upgrade").value_or(""), "websocket"))
    return {};
  return Error::New("v2ray-http-upgrade: unexpected status: " + std::to_string(reply.status) + " " + reply.reason);
}

network::Task<Result<network::ConnPtr>> Client::DialContext(Context ctx) {
  auto dialed = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!dialed) co_return dialed.error();
  network::ConnPtr conn = std::move(*dialed);
  Error err = co_await conn->Write(std::as_bytes(std::span(request_)));
  // Stays empty when the write fails, as there is then no reply to read. The code after the error
  // test may dereference it, because no error means a reply was read.
  std::optional<Result<http1::ReadReply>> reply;
  if (!err) {
    reply.emplace(co_await http1::ReadResponse(*conn));
    // A failed write, an unreadable reply and a refused upgrade all end up in `err`, so the
    // connection is closed in one place.
    err = *reply ? CheckUpgradeReply((*reply)->head) : reply->error();
  }
  if (err) {
    (void)conn->Close();
    co_return err;
  }
  // Reading the reply may also have taken the first bytes of the stream. They are put back in
  // front of the connection, or the stream would lose its start.
  if ((*reply)->behind.empty()) co_return conn;
  std::vector<network::Buffer> held;
  held.push_back(network::Buffer::Copy(std::as_bytes(std::span((*reply)->behind))));
  co_return std::make_shared<network::ReplayConn>(std::move(conn), std::move(held));
}

Result<ClientTransportPtr> NewClient(const Context&, network::DialerPtr dialer, network::Socksaddr server,
                                     const option::V2RayHTTPUpgradeOptions& options, tls::TLSClientConfigPtr tls) {
  std::string host = options.host;
  if (tls) {
    // A configured protocol list is kept; the default names the protocol that the upgrade request
    // is written in.
    if (tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
    if (host.empty()) host = tls->ServerName();
    // With TLS wrapped into the dialer, DialContext needs no TLS branch of its own. The server
    // name is read beforehand as a fallback for the host, and the server address comes last.
    dialer = std::make_shared<tls::Dialer>(std::move(dialer), tls);
  }
  if (host.empty()) host = server.String();
  auto path = http1::RequestPath(options.path);
  // A bad escape in the configured path fails here, when the client is built, and not at each
  // dial.
  if (!path) return path.error();
  return ClientTransportPtr(std::make_shared<Client>(std::move(dialer), server, UpgradeRequest(*path, host, options.headers)));
}

Server::Server(Context ctx, adapter::LoggerPtr logger, const option::V2RayHTTPUpgradeOptions& options,
               tls::TLSServerConfigPtr tls, std::shared_ptr<adapter::UpstreamHandler> handler)
    : logger_(logger), handler_(std::move(handler)), host_(options.host), path_(options.path) {
  // ServeHTTP compares this with the parsed path, which for a GET starts with '/'. An empty
  // setting therefore means "/".
  if (path_.empty() || path_.front() != '/') path_.insert(path_.begin(), '/');
  // Has to happen before `tls` is moved into the HTTP server below.
  if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
  // The callback holds a plain `this`: shared_from_this does not work inside a constructor, and a
  // shared pointer stored here would make the server own itself through http_.
  http_ = std::make_unique<http1::Server>(
      std::move(ctx), std::move(logger), std::move(tls),
      [this](Context c, const http1::RequestHead& r, http1::Exchange& e) { return ServeHTTP(std::move(c), r, e); });
}

network::Task<Error> Server::Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) {
  // Keeps the server alive while the accept loop runs, since the callback given to http_ does not.
  auto self = shared_from_this();
  co_return co_await http_->Serve(std::move(listener));
}

network::Task<Error> Server::ServePacket(std::shared_ptr<network::UdpPacketConn>) {
  // Network names "tcp" alone, so a packet socket is refused at once.
  co_return network::ErrInvalidArgument();
}

network::Task<void> Server::ServeHTTP(Context ctx, const http1::RequestHead& request, http1::Exchange& exchange) {
  // Stays 0 as long as no check has failed. The chain stops at the first failure, so a request
  // with both a wrong host and a wrong path is answered 400 and logged as a bad host.
  int status = 0;
  std::string error;
  auto host = http1::FirstValue(request.headers, "Host").value_or("");
  // An empty host_ turns this check off. Otherwise the whole header value must match, so a port in
  // it counts too.
  if (!host_.empty() && host != host_) status = 400, error = "bad host: " + std::string(host);
  else if (request.path != path_) status = 404, error = "bad path: " + request.path;
  else if (request.method != "GET") status = 404, error = "bad method: " + request.method;
  else if (!http1::EqualsIgnoreCase(http1::FirstValue(request.headers, "Connection").value_or(""), "upgrade"))
    status = 404, error = "not a upgrade request";
  else if (!http1::EqualsIgnoreCase(http1::FirstValue(request.headers, "Upgrade").value_or(""), "websocket"))
    status = 404, error = "not a websocket request";
  else if (!http1::FirstValue(request.headers, "Sec-WebSocket-Key").value_or("").empty())
    status = 404, error = "real websocket request received";
  if (status == 0) {
    http1::HeaderList upgrade;
    upgrade.emplace_back("Connection", "upgrade");
    upgrade.emplace_back("Upgrade", "websocket");
    if (Error err = co_await exchange.Reply(101, upgrade)) {
      // No second reply is sent after a failed 101. The error text set below makes the function
      // return before Hijack, and the HTTP server then closes the connection.
      status = 500;
      error = Wrap("flush response", err).Text();
    }
  } else {
    (void)co_await exchange.Reply(status);
  }
  if (!error.empty()) {
    if (logger_) logger_->ErrorContext(ctx, "process connection from ", exchange.Remote().String(), ": ", error);
    co_return;
  }
  // Reached only after the 101 has been written. Hijack then takes the connection away from the
  // HTTP server, so closing it falls to the stream's side.
  auto source = http1::SourceAddress(request, exchange.Remote());
  adapter::FlowEnds ends{source, {}, nullptr};
  (void)co_await handler_->NewStream(http1::DupContext(ctx), exchange.Hijack(), std::move(ends));
}

Result<ServerTransportPtr> NewServer(const Context& ctx, adapter::LoggerPtr logger,
                                     const option::V2RayHTTPUpgradeOptions& options, tls::TLSServerConfigPtr tls,
                                     std::shared_ptr<adapter::UpstreamHandler> handler) {
  return ServerTransportPtr(std::make_shared<Server>(ctx, std::move(logger), options, std::move(tls), std::move(handler)));
}

}  // namespace quorlane::v2ray::httpupgrade
