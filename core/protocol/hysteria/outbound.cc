/*
 * Checks the options of a Hysteria outbound, turns them into a ClientConfig and passes later dials
 * to the Client built from it. Streams go to Client::DialConn; a UDP dial opens a packet flow and
 * wraps it as a stream bound to one destination. NewOutbound opens no connection itself: the
 * Client connects when a request first needs its link.
 */
#include "core/protocol/hysteria/outbound.h"

#include "core/common/log/logger.h"
#include "core/common/network/bound_packet_stream.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/protocol/hysteria/rates.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/quic/client_tls.h"
#include "core/transport/quic/hop_packet_conn.h"
#include "core/transport/tls/client.h"

namespace quorlane::hysteria {

namespace {
// Below this a client could not even carry its own acknowledgements.
constexpr uint64_t kHyMinRate = 16384;
}  // namespace

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
                   std::vector<std::string> dependencies, std::shared_ptr<Client> client)
    : AdaptedOutbound("hysteria", std::move(tag), std::move(network), std::move(dependencies)),
      logger_(std::move(logger)),
      client_(std::move(client)) {}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    logger_->InfoContext(ctx, "outbound connection to ", Escape(destination.String()));
    co_return co_await client_->DialConn(std::move(ctx), std::move(destination));
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    // The destination is copied here because the stream below still needs it.
    auto flow = co_await ListenPacket(std::move(ctx), destination);
    if (!flow) co_return flow.error();
    co_return network::ConnPtr(
        std::make_shared<network::BoundPacketStream>(std::move(*flow), std::move(destination), 0));
  }
  co_return Error::New("unsupported network: " + network);
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  logger_->InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
  // The destination serves only the log line: a UDP session is not tied to one address, so the
  // client is not given it.
  co_return co_await client_->ListenPacket(std::move(ctx));
}

void Outbound::InterfaceUpdated() { client_->Drop(Error::New("network changed")); }

// Ends in Client::Drop just as InterfaceUpdated does; only the cause differs, here ErrClosed().
Error Outbound::Close() {
  (void)client_->Close();
  return {};
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::HysteriaOutboundOptions options) {
  options.udp_fragment_default = true;
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  auto tls_config = tls::NewClientWithOptions({ctx, logger, options.server, *options.tls, false});
  if (!tls_config) return tls_config.error();
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  ClientConfig config;
  QL_ASSIGN_OR_RETURN(config.dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  std::vector<std::string> networks = options.network.Build();
  // An empty list means both networks. This must come before the next line, or a record that names
  // no network would have UDP switched off.
  if (networks.empty()) networks = {"tcp", "udp"};
  // The flag turns off QUIC datagrams in Client::Connect and makes Client::ListenPacket refuse at
  // once.
  config.udp_disabled = std::find(networks.begin(), networks.end(), "udp") == networks.end();
  // The text form wins when both are given.
  config.auth = options.auth_str.empty() ? options.auth.bytes : options.auth_str;
  config.rates.send_bps = RateOf(options.up, options.up_mbps);
  config.rates.recv_bps = RateOf(options.down, options.down_mbps);
  // Zero is tested before the minimum so that a missing rate and one that is too low get different
  // messages. A rate of 8000 bytes per second is refused as invalid, while 1 Mbit/s is 125000 and
  // passes, so only the byte-based options can fall between 0 and the minimum.
  if (config.rates.send_bps == 0) return Error::New("missing upload speed");
  if (config.rates.send_bps < kHyMinRate) return Error::New("invalid upload speed");
  if (config.rates.recv_bps == 0) return Error::New("missing download speed");
  if (config.rates.recv_bps < kHyMinRate) return Error::New("invalid download speed");
  config.server = server;
  QL_ASSIGN_OR_RETURN(config.hop_ports, quic::ParsePortRanges(options.server_ports));
  config.hop_interval = options.hop_interval.value;
  config.xplus_password = options.obfs;
  config.connection_window = options.recv_window_conn;
  config.stream_window = options.recv_window;
  config.mtu_discovery = !options.disable_mtu_discovery;
  // A failure here does not stop the outbound from being created. It is kept in the config, and
  // Client::Connect returns it for each attempt to connect.
  auto client_tls = quic::ClientTLSFrom(*tls_config);
  if (client_tls)
    config.tls = std::move(*client_tls);
  else
    config.tls_error = client_tls.error();
  std::vector<std::string> dependencies;
  // The detour's tag is passed to the base class as a dependency of this outbound.
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  auto client = std::make_shared<Client>(ctx, logger, std::move(config));
  return std::shared_ptr<adapter::Outbound>(
      std::make_shared<Outbound>(logger, tag, std::move(networks), std::move(dependencies), std::move(client)));
}

}  // namespace quorlane::hysteria
