/*
 * Opens WebSocket streams by sending an HTTP/1.1 upgrade request over a fresh connection and
 * wrapping that connection once the reply checks out. NewClient settles the path, host, headers
 * and TLS up front, and the dials only read these settings. Without early data DialContext
 * performs the handshake itself; otherwise it returns a connection that comes back through
 * DialEarly with its first bytes. Both ways end in Handshake, which closes the connection if any
 * step after the dial fails.
 */
#include "core/transport/v2ray/websocket/client.h"

#include <boost/asio/this_coro.hpp>

#include "core/transport/tls/dialer.h"
#include "core/transport/v2ray/http1/client_head.h"
#include "core/transport/v2ray/websocket/early_conn.h"
#include "core/transport/v2ray/websocket/handshake.h"

namespace quorlane::v2ray::websocket {

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// The target and headers are taken by value because the coroutine outlives the caller's
// expressions and edits the header list. The 15 s deadline covers the request and reply but not
// the dial before them.
network::Task<Result<network::ConnPtr>> Client::Handshake(Context ctx, std::string target, http1::HeaderList headers) {
  auto dialed = co_await s_.dialer->DialContext(ctx, "tcp", s_.server);
  if (!dialed) co_return dialed.error();
  network::ConnPtr conn = std::move(*dialed);
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout);
  std::string protocol;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // The subprotocol goes to ClientRequest and CheckReply as its own argument, so it leaves the
    // list. With two such headers, "a" and then "b", "a" is used and both are removed. The erase
    // invalidates `it`, which is why the loop must stop here.
    if (it->first == "Sec-Websocket-Protocol") {
      protocol = it->second;
      std::erase_if(headers, [](const auto& h) { return h.first == "Sec-Websocket-Protocol"; });
      break;
    }
  }
  std::string key = NewKey();
  std::string request = ClientRequest(target, s_.host, key, protocol, headers);
  Error err = co_await conn->Write(std::as_bytes(std::span(request)));
  std::optional<Result<http1::ReadReply>> reply;
  if (!err) {
    reply.emplace(co_await http1::ReadResponse(*conn));
    // The reply is checked against the same key and subprotocol that went into the request.
    err = *reply ? CheckReply((*reply)->head, key, protocol) : reply->error();
  }
  (void)conn->SetDeadline(network::kNoDeadline);
  if (err) {
    (void)conn->Close();
    co_return err;
  }
  // The server may send frames right after its reply, and the read of the head can pick them up.
  // They are passed on as held bytes; dropping them would lose the start of the stream and the
  // frame boundaries.
  co_return std::make_shared<WebsocketConn>(std::move(conn), false, std::nullopt,
                                            std::as_bytes(std::span((*reply)->behind)));
}

network::Task<Result<network::ConnPtr>> Client::DialContext(Context ctx) {
  // With early data off, connection and handshake errors surface at the dial. Otherwise the dial
  // succeeds without touching the network, and the shared_from_this reference keeps this client
  // alive for the later handshake.
  if (s_.max_early_data == 0) co_return co_await Handshake(std::move(ctx), s_.path, s_.headers);
  auto executor = co_await boost::asio::this_coro::executor;
  co_return std::make_shared<EarlyWebsocketConn>(shared_from_this(), std::move(ctx), executor);
}

network::Task<Result<network::ConnPtr>> Client::DialEarly(Context ctx, std::span<const std::byte> early) {
  if (early.empty()) co_return co_await Handshake(std::move(ctx), s_.path, s_.headers);
  std::string encoded = EncodeEarlyData(early);
  if (s_.early_data_header_name.empty()) co_return co_await Handshake(std::move(ctx), s_.path + encoded, s_.headers);
  // Edits a copy, so one stream's early data never reaches the settings shared by later dials. A
  // configured header of the same name is dropped first, leaving just one; the exact comparison
  // works because both names are canonical.
  http1::HeaderList headers = s_.headers;
  std::erase_if(headers, [&](const auto& h) { return h.first == s_.early_data_header_name; });
  headers.emplace_back(s_.early_data_header_name, std::move(encoded));
  co_return co_await Handshake(std::move(ctx), s_.path, std::move(headers));
}

Result<ClientTransportPtr> NewClient(const Context&, network::DialerPtr dialer, network::Socksaddr server,
                                     const option::V2RayWebsocketOptions& options, tls::TLSClientConfigPtr tls) {
  Client::Settings s;
  if (tls) {
    // The upgrade is an HTTP/1.1 request, so that protocol is offered unless the configuration
    // names its own list. This changes the config object the caller passed in, not a copy.
    if (tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
    dialer = std::make_shared<tls::Dialer>(std::move(dialer), tls);
  }
  s.dialer = std::move(dialer);
  s.server = server;
  auto path = http1::RequestPath(options.path);
  if (!path) return path.error();
  s.path = std::move(*path);
  s.host = server.String();
  bool user_agent = false;
  for (const auto& [canonical, values] : options.headers.Build()) {
    if (canonical == "Host") {
      // The first configured Host value replaces the server's address. It stays out of the header
      // list because ClientRequest receives the host separately.
      if (!values.empty()) s.host = values.front();
      continue;
    }
    // Naming User-Agent is enough, even with no values: the default is then not added and the
    // request carries no such header from this list.
    user_agent = user_agent || canonical == "User-Agent";
    for (const auto& value : values) s.headers.emplace_back(canonical, value);
  }
  if (!user_agent) s.headers.emplace_back("User-Agent", std::string(kDefaultUserAgent));
  s.max_early_data = options.max_early_data;
  if (!options.early_data_header_name.empty())
    s.early_data_header_name = http1::CanonicalName(options.early_data_header_name);
  return ClientTransportPtr(std::make_shared<Client>(std::move(s)));
}

}  // namespace quorlane::v2ray::websocket
