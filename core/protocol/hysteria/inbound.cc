/*
 * Builds the Hysteria inbound from its options. TLS and both rates are checked first, so a bad
 * record fails before a server exists. The users then become a list of names and a table from auth
 * string to position in that list. The server needs the inbound as its handler, so the inbound is
 * made first and given the server and TLS settings afterwards, before Listen.
 */
#include "core/protocol/hysteria/inbound.h"

#include "core/common/log/logger.h"
#include "core/protocol/hysteria/rates.h"
#include "core/transport/tls/server.h"

namespace quorlane::hysteria {

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::HysteriaInboundOptions options) {
  options.udp_fragment_default = true;
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  auto tls_config = tls::NewServerWithOptions({ctx, logger, *options.tls, false});
  if (!tls_config) return tls_config.error();
  ServerConfig config;
  // Rates are in bytes per second: 100 Mbit/s becomes 100 * 125000 = 12500000.
  config.send_bps = RateOf(options.up, options.up_mbps);
  config.recv_bps = RateOf(options.down, options.down_mbps);
  if (config.send_bps == 0) return Error::New("missing upload speed configuration");
  if (config.recv_bps == 0) return Error::New("missing download speed configuration");
  config.xplus_password = options.obfs;
  config.udp_timeout = options.udp_timeout.value.count() > 0 ? options.udp_timeout.value
                                                             : std::chrono::nanoseconds(listener::kDefaultUDPTimeout);
  config.connection_window = options.recv_window_conn;
  config.stream_window = options.recv_window_client;
  // A negative count would turn into a huge unsigned number, so it is passed on as 0.
  config.max_streams = options.max_conn_client > 0 ? static_cast<uint64_t>(options.max_conn_client) : 0;
  config.mtu_discovery = !options.disable_mtu_discovery;
  std::vector<std::string> names;
  std::unordered_map<std::string, int> users;
  for (size_t i = 0; i < options.users.size(); ++i) {
    const auto& u = options.users[i];
    names.push_back(u.name);
    // The value is the user's index in `names`, so both must be filled in the same order. If two
    // users share an auth string, the later one wins.
    users[u.auth_str.empty() ? u.auth.bytes : u.auth_str] = static_cast<int>(i);
  }
  auto inbound = std::make_shared<Inbound>("hysteria", std::move(router), logger, tag, std::move(names));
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
