/*
 * Connects to destinations through a TUIC client and builds that client from options. DialContext
 * and ListenPacket share one client_; when uot_ is set, UDP is carried over the client's streams
 * by way of TuicStreamDialer, otherwise it uses the client's own packet flows. NewOutbound checks
 * the options, fills a ClientConfig and hands the finished client to the Outbound.
 */
#include "core/protocol/tuic/outbound.h"

#include "core/common/log/logger.h"
#include "core/common/network/bound_packet_stream.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/protocol/tuic/wire/congestion.h"
#include "core/protocol/tuic/wire/uuid.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/quic/client_tls.h"
#include "core/transport/tls/client.h"
#include "core/transport/uot/codec.h"

namespace quorlane::tuic {

namespace {

// The client's streams as a dialer, for UDP-over-TCP.
class TuicStreamDialer final : public network::Dialer {
 public:
  explicit TuicStreamDialer(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  // The network name is ignored, since each call opens a stream on the shared client.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string,
                                                      network::Socksaddr destination) override {
    return client_->DialConn(std::move(ctx), std::move(destination));
  }
  // Refused because this dialer offers streams only.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrInvalidArgument();
  }

 private:
  std::shared_ptr<Client> client_;
};

// "tcp4" and "udp6" reduced to "tcp" and "udp"; other names unchanged.
std::string_view TuicBaseNetwork(std::string_view network) {
  // For other names the result views the argument, which must therefore outlive it; DialContext
  // passes its own parameter.
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return "tcp";
  if (network == "udp" || network == "udp4" || network == "udp6") return "udp";
  return network;
}

}  // namespace

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
                   std::vector<std::string> dependencies, std::shared_ptr<Client> client, bool udp_over_stream)
    : AdaptedOutbound("tuic", std::move(tag), std::move(network), std::move(dependencies)),
      logger_(std::move(logger)),
      client_(std::move(client)) {
  // uot_ shares client_ with the outbound and does not open a second client. Left null, it is the
  // switch that DialContext and ListenPacket test.
  if (udp_over_stream) uot_ = std::make_shared<uot::Client>(std::make_shared<TuicStreamDialer>(client_), uot::kVersion);
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  std::string_view base = TuicBaseNetwork(network);
  if (base == "tcp") {
    // Logged before the call, as `destination` and `ctx` are moved from there.
    logger_->InfoContext(ctx, "outbound connection to ", Escape(destination.String()));
    co_return co_await client_->DialConn(std::move(ctx), std::move(destination));
  }
  if (base == "udp") {
    if (uot_) {
      logger_->InfoContext(ctx, "outbound stream packet connection to ", Escape(destination.String()));
      co_return co_await uot_->DialContext(std::move(ctx), "udp", std::move(destination));
    }
    // The destination is copied here because the bound stream below needs it again. uot_ is null
    // at this point, so ListenPacket takes the client's own packet path.
    auto flow = co_await ListenPacket(std::move(ctx), destination);
    if (!flow) co_return flow.error();
    co_return network::ConnPtr(
        std::make_shared<network::BoundPacketStream>(std::move(*flow), std::move(destination), 0));
  }
  // Reports the name as the caller gave it, for example "unsupported network: icmp".
  co_return Error::New("unsupported network: " + network);
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  if (uot_) {
    logger_->InfoContext(ctx, "outbound stream packet connection to ", Escape(destination.String()));
    co_return co_await uot_->ListenPacket(std::move(ctx), std::move(destination));
  }
  logger_->InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
  // The client's flow is not tied to a destination; on this path `destination` serves the log line
  // only.
  co_return co_await client_->ListenPacket(std::move(ctx));
}

// client_ itself is kept, not replaced, so uot_ goes on sharing the same object.
void Outbound::InterfaceUpdated() { client_->Drop(Error::New("network changed")); }

// The client's result is discarded, so closing reports success in every case.
Error Outbound::Close() {
  (void)client_->Close();
  return {};
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::TUICOutboundOptions options) {
  options.udp_fragment_default = true;
  if (!options.tls || !options.tls->enabled) return Error::New("TLS required");
  auto tls_config = tls::NewClientWithOptions({ctx, logger, options.server, *options.tls, false});
  if (!tls_config) return tls_config.error();
  ClientConfig config;
  auto uuid = ParseUUID(options.uuid);
  if (!uuid) return Wrap("invalid uuid", uuid.error());
  config.uuid = *uuid;
  // An empty udp_relay_mode counts as unset; with udp_over_stream, naming any mode is an error, as
  // UDP then travels inside streams.
  if (options.udp_over_stream && !options.udp_relay_mode.empty())
    return Error::New("udp_over_stream is conflict with udp_relay_mode");
  // Compared with "quic" alone: an empty or different name gives false and is not reported.
  config.udp_stream = options.udp_relay_mode == "quic";
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  // The dialer is told whether the server is a domain name, so the address has to be built first.
  QL_ASSIGN_OR_RETURN(config.dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  config.server = server;
  config.password = options.password;
  QL_ASSIGN_OR_RETURN(config.congestion, CongestionFromName(options.congestion_control));
  config.zero_rtt = options.zero_rtt_handshake;
  if (options.heartbeat.value.count() > 0) config.heartbeat = options.heartbeat.value;
  // A failed conversion does not stop the outbound from being created: the error is stored in the
  // config for the client in place of the TLS settings.
  auto client_tls = quic::ClientTLSFrom(*tls_config);
  if (client_tls)
    config.tls = std::move(*client_tls);
  else
    config.tls_error = client_tls.error();
  // No configured network means both TCP and UDP.
  std::vector<std::string> networks = options.network.Build();
  if (networks.empty()) networks = {"tcp", "udp"};
  std::vector<std::string> dependencies;
  // The detour is another outbound's tag, listed so that this outbound's dependence on it is
  // known.
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  auto client = std::make_shared<Client>(ctx, logger, std::move(config));
  return std::shared_ptr<adapter::Outbound>(std::make_shared<Outbound>(
      logger, tag, std::move(networks), std::move(dependencies), std::move(client), options.udp_over_stream));
}

}  // namespace quorlane::tuic
