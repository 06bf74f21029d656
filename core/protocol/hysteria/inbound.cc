#include "core/protocol/hysteria/inbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/common/quote.h"
#include "core/protocol/hysteria/rates.h"
#include "core/transport/tls/server.h"

namespace quorlane::hysteria {

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 std::vector<std::string> user_names)
    : ListeningInbound("hysteria", std::move(tag), std::move(router), std::move(logger)),
      user_names_(std::move(user_names)) {}

Error Inbound::StartListening() {
  detour_ = Listener()->ListenOptions().detour;
  // The certificate is the TLS layer's, taken again whenever it reloads.
  auto tls = TLSConfig();
  auto creds = quic::ServerCredentials::FromContext([tls]() -> SSL_CTX* {
    auto ctx = tls->STDConfig();
    return ctx ? *ctx : nullptr;
  });
  if (!creds) return creds.error();
  quic::ServerTLS server_tls;
  server_tls.credentials = *creds;
  server_tls.alpn = tls->NextProtos();
  server_->SetTLS(std::move(server_tls));
  auto socket = Listener()->ListenUDP();
  if (!socket) return socket.error();
  listen_addr_ = (*socket)->LocalAddr();
  return server_->Start(*socket);
}

Error Inbound::StopFeeds() { return server_ ? server_->Close() : Error{}; }

adapter::InboundContext Inbound::Metadata(const Context& ctx, network::Socksaddr source,
                                          network::Socksaddr destination, bool packet) {
  adapter::InboundContext metadata;
  metadata.inbound = Tag();
  metadata.inbound_type = "hysteria";
  metadata.inbound_detour = detour_;
  metadata.origin_destination = listen_addr_;
  metadata.source = source;
  metadata.destination = destination;
  const char* kind = packet ? "inbound packet connection" : "inbound connection";
  logger_->InfoContext(ctx, kind, " from ", source);
  auto user = UserFromContext(ctx).value_or(-1);
  std::string name = user >= 0 && static_cast<size_t>(user) < user_names_.size() ? user_names_[user] : std::string();
  if (!name.empty()) {
    metadata.user = name;
    logger_->InfoContext(ctx, "[", Escape(name), "] ", kind, " to ", Escape(destination.String()));
  } else {
    logger_->InfoContext(ctx, kind, " to ", Escape(destination.String()));
  }
  return metadata;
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
                                                     option::HysteriaInboundOptions options) {
  options.udp_fragment_default = true;
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  auto tls_config = tls::NewServerWithOptions({ctx, logger, *options.tls, false});
  if (!tls_config) return tls_config.error();
  ServerConfig config;
  config.send_bps = RateOf(options.up, options.up_mbps);
  config.recv_bps = RateOf(options.down, options.down_mbps);
  if (config.send_bps == 0) return Error::New("missing upload speed configuration");
  if (config.recv_bps == 0) return Error::New("missing download speed configuration");
  config.xplus_password = options.obfs;
  config.udp_timeout = options.udp_timeout.value.count() > 0 ? options.udp_timeout.value
                                                             : std::chrono::nanoseconds(listener::kDefaultUDPTimeout);
  config.connection_window = options.recv_window_conn;
  config.stream_window = options.recv_window_client;
  config.max_streams = options.max_conn_client > 0 ? static_cast<uint64_t>(options.max_conn_client) : 0;
  config.mtu_discovery = !options.disable_mtu_discovery;
  std::vector<std::string> names;
  std::unordered_map<std::string, int> users;
  for (size_t i = 0; i < options.users.size(); ++i) {
    const auto& u = options.users[i];
    names.push_back(u.name);
    users[u.auth_str.empty() ? u.auth.bytes : u.auth_str] = static_cast<int>(i);
  }
  auto inbound = std::make_shared<Inbound>(std::move(router), logger, tag, std::move(names));
  auto server = std::make_shared<Server>(ctx, logger, std::move(config), inbound);
  server->SetUsers(std::move(users));
  inbound->SetServer(std::move(server));
  inbound->SetTLSConfig(std::move(*tls_config));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.listen = options;
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::hysteria
