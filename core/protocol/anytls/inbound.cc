/*
 * Accepts client connections, runs the AnyTLS service on them and hands each stream that comes out
 * to the router. NewInbound builds the parts in order: the UDP-over-TCP router wrapper, the
 * optional TLS configuration, the service with its users and padding scheme, and finally the
 * listener. For a connection, Serve does the TLS handshake if one is configured, then passes the
 * service two callbacks, one to spawn session tasks and one to route streams. The routing callback
 * ends in RouteStream, which builds a fresh record for the stream and calls the router.
 */
#include "core/protocol/anytls/inbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/transport/tls/conn.h"
#include "core/transport/uot/router.h"

namespace quorlane::anytls {

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 std::unique_ptr<Service> service)
    : ListeningInbound("anytls", std::move(tag), std::move(router), std::move(logger)),
      service_(std::move(service)) {
  OwnRouter();
}

network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  network::SetNoDelay(conn.get());
  // The source is copied out first because the next line moves the metadata away, while the log
  // lines and the service still need it.
  network::Socksaddr source = metadata.Identity().source;
  Context served = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(std::move(metadata)));
  Error err;
  if (TLSConfig()) {
    auto tls_conn = co_await tls::ServerHandshake(served, conn, *TLSConfig());
    // On failure conn still holds the raw connection, as it is replaced only after a successful
    // handshake, so the raw connection is what gets closed here.
    if (!tls_conn) {
      (void)co_await network::CloseOnHandshakeFailure(*conn, tls_conn.error());
      logger_->ErrorContext(ctx, "process connection from ", source, ": ", Wrap("TLS handshake", tls_conn.error()));
      co_return tls_conn.error();
    }
    // From here on the deadline, the service and the closing calls all act on the TLS connection.
    conn = std::move(*tls_conn);
  }
  // The authentication must be in within the handshake deadline.
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + HandshakeTimeout());
  // Both callbacks hold a shared pointer to the inbound, so it stays alive as long as either
  // closure does.
  auto self = SharedAs<Inbound>();
  auto spawn = [self](const network::ConnPtr& stream, network::Task<void> task) {
    self->SpawnSession(stream, std::move(task));
  };
  auto handler = [self](Context ctx, network::ConnPtr stream, network::Socksaddr source,
                        network::Socksaddr destination, std::string user) -> network::Task<void> {
    return self->RouteStream(std::move(ctx), std::move(stream), std::move(source), std::move(destination),
                             std::move(user));
  };
  // This waits until the service is done with the connection. The connection is closed on both
  // paths below, and only a failure is logged.
  err = co_await service_->Serve(served, conn, source, spawn, handler, HandshakeTimeout());
  if (err) {
    (void)co_await network::CloseOnHandshakeFailure(*conn, err);
    logger_->ErrorContext(ctx, "process connection from ", source, ": ", err);
    co_return err;
  }
  (void)conn->Close();
  co_return Error{};
}

network::Task<void> Inbound::RouteStream(Context ctx, network::ConnPtr stream, network::Socksaddr source,
                                         network::Socksaddr destination, std::string user) {
  adapter::InboundContext metadata;
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "anytls";
  metadata.EditIdentity().inbound_detour = detour_;
  metadata.EditIdentity().source = std::move(source);
  // The log lines below read the destination from the record, so they show the unmapped form that
  // is also routed.
  metadata.destination = destination.Unmap();
  if (!user.empty()) {
    // The name is copied, not moved, because the log line after it still reads it.
    metadata.EditIdentity().user = user;
    logger_->InfoContext(ctx, "[", Escape(user), "] inbound connection to ", Escape(metadata.destination.String()));
  } else {
    logger_->InfoContext(ctx, "inbound connection to ", Escape(metadata.destination.String()));
  }
  (void)co_await router_->RouteStream(std::move(ctx), std::move(stream), std::move(metadata));
}

std::string PaddingSchemeText(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::string(DefaultPaddingSchemeText());
  std::string text;
  for (const auto& line : lines) {
    // The test looks at the text, not at an index, so leading empty items add no line feed: {"",
    // "stop=2"} gives "stop=2". An empty item further on leaves a blank line, which ParseSettings
    // skips because it has no '='.
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return text;
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::AnyTLSInboundOptions options) {
  adapter::RouterPtr routing = std::make_shared<uot::Router>(std::move(router), logger);
  // This stays null when TLS is absent or disabled, and Serve then skips the handshake.
  tls::TLSServerConfigPtr tls_config;
  if (options.tls && options.tls->enabled) {
    QL_ASSIGN_OR_RETURN(tls_config, tls::NewServerWithOptions({ctx, logger, *options.tls, true}));
  }
  std::vector<ServiceUser> users;
  for (const auto& user : options.users) users.push_back({user.name, user.password});
  QL_ASSIGN_OR_RETURN(auto service, Service::New(PaddingSchemeText(options.padding_scheme), users, logger));
  auto inbound = std::make_shared<Inbound>(std::move(routing), logger, tag, std::move(service));
  inbound->SetDetour(options.detour);
  inbound->SetTLSConfig(std::move(tls_config));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.network = {"tcp"};
  listen.listen = options;
  // Listening comes last, so the detour and the TLS configuration are set before a connection can
  // reach Serve.
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::anytls
