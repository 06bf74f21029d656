/*
 * Builds a TUIC inbound from its options. TLS settings, congestion control and users are checked
 * first, and an error there returns before any server or inbound object exists. The router is
 * wrapped for UDP-over-TCP before the inbound receives it. Inbound and server refer to each other,
 * so the inbound is created first, passed to the server as its handler, and then given the server.
 */
#include "core/protocol/tuic/inbound.h"

#include "core/common/log/logger.h"
#include "core/common/quote.h"
#include "core/protocol/tuic/wire/congestion.h"
#include "core/protocol/tuic/wire/uuid.h"
#include "core/transport/tls/server.h"
#include "core/transport/uot/router.h"

namespace quorlane::tuic {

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
  // A zero or negative duration counts as unset and leaves ServerConfig's own default; the
  // heartbeat below works alike, while udp_timeout takes the listener's default.
  if (options.auth_timeout.value.count() > 0) config.auth_timeout = options.auth_timeout.value;
  config.zero_rtt = options.zero_rtt_handshake;
  if (options.heartbeat.value.count() > 0) config.heartbeat = options.heartbeat.value;
  config.udp_timeout = options.udp_timeout.value.count() > 0 ? options.udp_timeout.value
                                                             : std::chrono::nanoseconds(listener::kDefaultUDPTimeout);
  std::vector<std::string> names;
  std::map<Uuid, int> uuids;
  std::unordered_map<int, std::string> passwords;
  // The list index is the user's identity and ties the three tables together: the second user has
  // names[1], the uuid mapped to 1, and passwords[1]. A uuid listed twice keeps the later index.
  for (size_t i = 0; i < options.users.size(); ++i) {
    const auto& user = options.users[i];
    if (user.uuid.empty()) return Error::New("missing uuid for user " + std::to_string(i));
    auto uuid = ParseUUID(user.uuid);
    if (!uuid) return Wrap("invalid uuid for user " + std::to_string(i), uuid.error());
    names.push_back(user.name);
    uuids[*uuid] = static_cast<int>(i);
    passwords[static_cast<int>(i)] = user.password;
  }
  auto inbound = std::make_shared<Inbound>("tuic", std::move(routing), logger, tag, std::move(names));
  inbound->OwnsRouter();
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
