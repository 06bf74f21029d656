/*
 * Runs the ShadowTLS handshake on accepted TCP connections and passes the resulting stream to the
 * router. NewInbound turns the options into a ServiceConfig, builds the dialers for the handshake
 * servers, creates the service and starts listening. Serve gives one connection to the service
 * together with a handler and waits for both. The handler reports back through two locals of
 * Serve, `handed` and `ended`, which decide whether the routed stream or Serve itself settles how
 * the connection ends.
 */
#include "core/protocol/shadowtls/inbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/server_address.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::shadowtls {

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 std::unique_ptr<Service> service, std::string detour)
    : ListeningInbound("shadowtls", std::move(tag), std::move(router), std::move(logger)),
      service_(std::move(service)),
      detour_(std::move(detour)) {}

network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  network::SetNoDelay(conn.get());
  network::Socksaddr source = metadata.Identity().source;
  network::Socksaddr destination = metadata.destination;
  Context served = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
  // Once the stream is handed on, the session ends with the routed stream.
  bool handed = false;
  Error ended;
  auto self = SharedAs<Inbound>();
  // The references point into this coroutine's frame, so the service has to finish the handler
  // before its own Serve returns. `self` keeps the inbound alive while the stream is routed.
  auto handler = [&, self](Context ctx, network::ConnPtr stream, std::string user) -> network::Task<void> {
    // Set before routing starts, so that a routing error comes back through `ended` and isn't
    // treated below as a failed handshake.
    handed = true;
    // Built afresh rather than copied from `metadata`: only the fields set here reach the router.
    adapter::InboundContext routed;
    routed.EditIdentity().inbound = self->Tag();
    routed.EditIdentity().inbound_type = "shadowtls";
    routed.EditIdentity().inbound_detour = self->detour_;
    routed.EditIdentity().source = source;
    routed.destination = destination;
    routed.EditIdentity().user = user;
    if (user.empty()) {
      self->logger_->InfoContext(ctx, "inbound connection to ", Escape(destination.String()));
    } else {
      self->logger_->InfoContext(ctx, "[", Escape(user), "] inbound connection to ", Escape(destination.String()));
    }
    ended = co_await self->router_->RouteStream(std::move(ctx), std::move(stream), std::move(routed));
  };
  Error err = co_await service_->Serve(served, conn, handler);
  // From here the routed stream's result counts: `err` is dropped and `conn` is left alone.
  if (handed) co_return ended;
  if (err) {
    // The reset has to be requested before Close, since it changes how that close is done.
    if (auto* reset = network::FindIn<&network::StreamLayer::reset>(*conn)) reset->SetResetOnClose();
    (void)conn->Close();
    if (network::IsClosedOrCanceled(err))
      logger_->DebugContext(ctx, "connection closed: ", err);
    else
      logger_->ErrorContext(ctx, "process connection from ", source, ": ", err);
    co_return err;
  }
  (void)conn->Close();
  co_return Error{};
}

namespace {

// `domain` asks for a dialer that can take host names even when the configured server is an IP
// address.
Result<HandshakeServer> BuildHandshakeServer(const Context& ctx, const option::ShadowTLSHandshakeOptions& options,
                                             bool domain) {
  HandshakeServer out;
  out.server = network::ServerAddress(options.server, options.server_port);
  QL_ASSIGN_OR_RETURN(out.dialer, dialer::NewWithOptions(ctx, options, domain || out.server.IsFqdn()));
  return out;
}

}  // namespace

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::ShadowTLSInboundOptions options) {
  ServiceConfig config;
  // An unset version (0) means 1.
  config.version = options.version == 0 ? 1 : static_cast<int>(options.version);
  config.password = options.password;
  for (const auto& user : options.users) config.users.push_back({user.name, user.password});
  config.strict_mode = options.strict_mode;
  config.wildcard_sni = options.wildcard_sni;
  config.logger = logger;
  // Version 1 ignores the per-name servers. From version 2 on each entry gets a dialer of its own,
  // and one that can't be built fails the whole inbound.
  if (config.version >= 2 && options.handshake_for_server_name) {
    for (const auto& [name, entry] : options.handshake_for_server_name->pairs) {
      QL_ASSIGN_OR_RETURN(auto server, BuildHandshakeServer(ctx, entry, false));
      config.by_server_name[name] = std::move(server);
    }
  }
  // With wildcard SNI on, the dialer is built for host names whatever form the configured server
  // has.
  QL_ASSIGN_OR_RETURN(config.handshake, BuildHandshakeServer(ctx, options.handshake,
                                                             config.wildcard_sni != option::WildcardSNI::kOff));
  // Without a server name the address is reset as a whole, so a port given alone doesn't pass for
  // a handshake server. The dialer stays.
  if (options.handshake.server.empty()) config.handshake.server = {};
  QL_ASSIGN_OR_RETURN(auto service, Service::New(std::move(config)));
  auto inbound = std::make_shared<Inbound>(std::move(router), logger, tag, std::move(service), options.detour);
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.network = {"tcp"};
  listen.listen = options;
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::shadowtls
