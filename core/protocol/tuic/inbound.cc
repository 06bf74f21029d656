#include "core/protocol/tuic/inbound.h"

#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/common/quote.h"
#include "core/protocol/tuic/wire/congestion.h"
#include "core/protocol/tuic/wire/uuid.h"
#include "core/transport/listener/user_metadata.h"
#include "core/transport/quic/server_tls.h"
#include "core/transport/tls/server.h"
#include "core/transport/uot/router.h"

namespace quorlane::tuic {

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 std::vector<std::string> user_names)
    : ListeningInbound("tuic", std::move(tag), std::move(router), std::move(logger)),
      user_names_(std::move(user_names)) {
  OwnRouter();
}

Error Inbound::StartListening() {
  detour_ = Listener()->ListenOptions().detour;
  // The certificate is the TLS layer's, taken again whenever it reloads.
  auto server_tls = quic::ServerTLSFrom(TLSConfig());
  if (!server_tls) return server_tls.error();
  server_->SetTLS(std::move(*server_tls));
  auto socket = Listener()->ListenUDP();
  if (!socket) return socket.error();
  listen_addr_ = (*socket)->LocalAddr();
  return server_->Start(*socket);
}

Error Inbound::StopFeeds() { return server_ ? server_->Close() : Error{}; }

adapter::InboundContext Inbound::Metadata(const Context& ctx, network::Socksaddr source,
                                          network::Socksaddr destination, bool packet) {
  auto user = UserFromContext(ctx).value_or(-1);
  std::string name = user >= 0 && static_cast<size_t>(user) < user_names_.size() ? user_names_[user] : std::string();
  return listener::AcceptedMetadata(
      ctx, logger_, {"tuic", Tag(), detour_, listen_addr_, std::move(source), std::move(destination), name, packet});
}

void Inbound::NewStream(Context ctx, network::ConnPtr stream, network::Socksaddr source,
                        network::Socksaddr destination) {
  ctx = log::ContextWithNewID(ctx);
  auto metadata = Metadata(ctx, source, destination, false);
  router_->RouteConnectionEx(std::move(ctx), std::move(stream), std::move(metadata), nullptr);
}

void Inbound::NewPacketFlow(Context ctx, network::PacketConnPtr flow, network::Socksaddr source,
                            network::Socksaddr destination) {
  ctx = log::ContextWithNewID(ctx);
  auto metadata = Metadata(ctx, source, destination, true);
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(flow), std::move(metadata), nullptr);
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::TUICInboundOptions options) {
  options.udp_fragment_default = true;
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  auto tls_config = tls::NewServerWithOptions({ctx, logger, *options.tls, false});
  if (!tls_config) return tls_config.error();
  adapter::RouterPtr routing = std::make_shared<uot::Router>(std::move(router), logger);
  ServerConfig config;
  QL_ASSIGN_OR_RETURN(config.congestion, CongestionFromName(options.congestion_control));
  if (options.auth_timeout.value.count() > 0) config.auth_timeout = options.auth_timeout.value;
  config.zero_rtt = options.zero_rtt_handshake;
  if (options.heartbeat.value.count() > 0) config.heartbeat = options.heartbeat.value;
  config.udp_timeout = options.udp_timeout.value.count() > 0 ? options.udp_timeout.value
                                                             : std::chrono::nanoseconds(listener::kDefaultUDPTimeout);
  std::vector<std::string> names;
  std::map<Uuid, int> uuids;
  std::unordered_map<int, std::string> passwords;
  for (size_t i = 0; i < options.users.size(); ++i) {
    const auto& user = options.users[i];
    if (user.uuid.empty()) return Error::New("missing uuid for user " + std::to_string(i));
    auto uuid = ParseUUID(user.uuid);
    if (!uuid) return Wrap("invalid uuid for user " + std::to_string(i), uuid.error());
    names.push_back(user.name);
    uuids[*uuid] = static_cast<int>(i);
    passwords[static_cast<int>(i)] = user.password;
  }
  auto inbound = std::make_shared<Inbound>(std::move(routing), logger, tag, std::move(names));
  auto server = std::make_shared<Server>(ctx, logger, std::move(config), inbound);
  server->SetUsers(std::move(uuids), std::move(passwords));
  inbound->SetServer(std::move(server));
  inbound->SetTLSConfig(std::move(*tls_config));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.listen = options;
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::tuic
