/*
 * Presents a Hysteria2 client as an outbound of the router. NewOutbound checks the options and
 * converts them into a ClientConfig, without connecting. The outbound then forwards TCP dials as
 * streams and UDP dials as packet flows to one Client, which shares its connection between them.
 */
#include "core/protocol/hysteria2/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/bound_packet_stream.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/transport/quic/hop_packet_conn.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/quic/client_tls.h"
#include "core/transport/tls/client.h"

namespace quorlane::hysteria2 {

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
                   std::vector<std::string> dependencies, std::shared_ptr<Client> client)
    : AdaptedOutbound("hysteria2", std::move(tag), std::move(network), std::move(dependencies)),
      logger_(std::move(logger)),
      client_(std::move(client)) {}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  if (network::IsTCPNetwork(network) && (network == "tcp" || network == "tcp4" || network == "tcp6")) {
    logger_->InfoContext(ctx, "outbound connection to ", Escape(destination.String()));
    co_return co_await client_->DialConn(std::move(ctx), std::move(destination));
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    // ListenPacket gets a copy of the destination, because the original is moved into the stream
    // that binds the flow to it.
    auto flow = co_await ListenPacket(std::move(ctx), destination);
    if (!flow) co_return flow.error();
    co_return network::ConnPtr(std::make_shared<network::BoundPacketStream>(std::move(*flow), std::move(destination), 0));
  }
  co_return Error::New("unsupported network: " + network);
}

// The destination is used only for the log line; the client's UDP session is opened without it.
network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  logger_->InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
  co_return co_await client_->ListenPacket(std::move(ctx));
}

// The client object stays in place; only its shared link is told to drop, with this error as the
// cause.
void Outbound::InterfaceUpdated() { client_->Drop(Error::New("network changed")); }

Error Outbound::Close() {
  (void)client_->Close();
  return {};
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::Hysteria2OutboundOptions options) {
  options.udp_fragment_default = true;
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  auto tls_config = tls::NewClientWithOptions({ctx, logger, options.server, *options.tls, false});
  if (!tls_config) return tls_config.error();
  ClientConfig config;
  if (options.obfs) {
    // The password is checked before the type, so an obfs block with both wrong reports the
    // password.
    if (options.obfs->password.empty()) return Error::New("missing obfs password");
    if (options.obfs->type != "salamander") return Error::New("unknown obfs type: " + options.obfs->type);
    config.salamander_password = options.obfs->password;
  }
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  QL_ASSIGN_OR_RETURN(config.dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  std::vector<std::string> networks = options.network.Build();
  // No configured network means both. With only "tcp" listed, udp_disabled is set, and the client
  // refuses ListenPacket before connecting.
  if (networks.empty()) networks = {"tcp", "udp"};
  config.udp_disabled = std::find(networks.begin(), networks.end(), "udp") == networks.end();
  config.brutal_debug = options.brutal_debug;
  config.server = server;
  QL_ASSIGN_OR_RETURN(config.hop_ports, quic::ParsePortRanges(options.server_ports));
  config.hop_interval = options.hop_interval.value;
  // Megabits per second become bytes per second, so 50 gives 6,250,000. Negatives are clamped to 0
  // first, since the unsigned cast would wrap them.
  config.send_bps = static_cast<uint64_t>(std::max<int64_t>(options.up_mbps, 0)) * 125000;
  config.recv_bps = static_cast<uint64_t>(std::max<int64_t>(options.down_mbps, 0)) * 125000;
  config.password = options.password;
  // A TLS configuration that cannot be converted for QUIC does not fail creation. The error is
  // kept in the config, and Connect returns it before dialing anything.
  auto client_tls = quic::ClientTLSFrom(*tls_config);
  if (client_tls)
    config.tls = std::move(*client_tls);
  else
    config.tls_error = client_tls.error();
  std::vector<std::string> dependencies;
  // An outbound named as detour is listed as a dependency of this one.
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  auto client = std::make_shared<Client>(ctx, logger, std::move(config));
  return std::shared_ptr<adapter::Outbound>(
      std::make_shared<Outbound>(logger, tag, std::move(networks), std::move(dependencies), std::move(client)));
}

}  // namespace quorlane::hysteria2
