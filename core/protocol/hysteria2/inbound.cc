/*
 * Turns the configured options into a listening Hysteria2 inbound. The options are checked and
 * converted into a ServerConfig first, then the inbound and the server are created and linked, and
 * Listen comes last, so a rejected option returns its error before listening starts.
 */
#include "core/protocol/hysteria2/inbound.h"

#include "core/common/log/logger.h"
#include "core/protocol/hysteria2/masquerade.h"
#include "core/transport/tls/server.h"

namespace quorlane::hysteria2 {

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::Hysteria2InboundOptions options) {
  options.udp_fragment_default = true;
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  auto tls_config = tls::NewServerWithOptions({ctx, logger, *options.tls, false});
  if (!tls_config) return tls_config.error();
  ServerConfig config;
  if (options.obfs) {
    if (options.obfs->password.empty()) return Error::New("missing obfs password");
    if (options.obfs->type != "salamander") return Error::New("unknown obfs type: " + options.obfs->type);
    config.salamander_password = options.obfs->password;
  }
  if (options.masquerade && !options.masquerade->type.empty()) {
    auto handler = NewMasquerade(*options.masquerade);
    if (!handler) return handler.error();
    config.masquerade = std::move(*handler);
  }
  // Megabits per second become bytes per second: 100 gives 12,500,000. Negative values are clamped
  // to 0 before the cast, which would otherwise wrap them to a huge unsigned number.
  config.send_bps = static_cast<uint64_t>(std::max<int64_t>(options.up_mbps, 0)) * 125000;
  config.recv_bps = static_cast<uint64_t>(std::max<int64_t>(options.down_mbps, 0)) * 125000;
  config.ignore_client_bandwidth = options.ignore_client_bandwidth;
  config.brutal_debug = options.brutal_debug;
  config.udp_timeout = options.udp_timeout.value.count() > 0 ? options.udp_timeout.value
                                                             : std::chrono::nanoseconds(listener::kDefaultUDPTimeout);
  std::vector<std::string> names;
  std::unordered_map<std::string, int> users;
  for (size_t i = 0; i < options.users.size(); ++i) {
    names.push_back(options.users[i].name);
    // Maps each password to the user's index in names, so both must be filled in the same order.
    // If two users share a password, the later index wins.
    users[options.users[i].password] = static_cast<int>(i);
  }
  auto inbound = std::make_shared<Inbound>("hysteria2", std::move(router), logger, tag, std::move(names));
  auto server = std::make_shared<Server>(ctx, logger, std::move(config), inbound);
  server->SetUsers(std::move(users));
  // The server takes the inbound in its constructor, so the inbound can only be given the server
  // afterwards.
  inbound->SetServer(std::move(server));
  inbound->SetTLSConfig(std::move(*tls_config));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.listen = options;
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::hysteria2
