/*
 * Dials one fixed server and wraps the connection in the client side of the Shadowsocks wire
 * format, so the real destination travels inside the wrapper and not in the dial. A request goes
 * first to the multiplex client, then, for UDP, to the UDP-over-TCP client, and otherwise straight
 * to the server. NewOutbound builds the parts in order and attaches at most one of the two clients
 * once the outbound exists, because each needs a dialer made from it. DialDirect consults neither
 * client, so what is dialled through it cannot loop back into them.
 */
#include "core/protocol/shadowsocks/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/bound_packet_stream.h"
#include "core/common/network/server_address.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/protocol/shadowsocks/wire/conn.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/mux/options.h"
#include "core/transport/mux/outbound_hook.h"
#include "core/transport/tls/time_source.h"

namespace quorlane::shadowsocks {

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
                   std::vector<std::string> dependencies, network::DialerPtr dialer, network::Socksaddr server,
                   MethodPtr method, sip003::PluginPtr plugin)
    : AdaptedOutbound("shadowsocks", std::move(tag), std::move(network), std::move(dependencies)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      server_(std::move(server)),
      method_(std::move(method)),
      plugin_(std::move(plugin)) {}

// Takes no destination: the result is a packet connection to the server, which DialDirect binds to
// one peer and ListenPacket returns unbound. It uses dialer_ even when a plugin is set.
network::Task<Result<network::PacketConnPtr>> Outbound::DialPackets(const Context& ctx) {
  auto udp = co_await dialer_->DialContext(ctx, "udp", server_);
  if (!udp) co_return udp.error();
  co_return network::PacketConnPtr(std::make_shared<ClientPacketConn>(std::move(*udp), method_));
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  // Comes before the UDP test, so a multiplex client takes streams and UDP alike.
  if (mux_)
    co_return co_await mux::DialMultiplexed(*mux_, *logger_, std::move(ctx), std::move(network),
                                            std::move(destination));
  // Only UDP goes this way; with UDP-over-TCP on, a TCP request falls through to DialDirect.
  if (uot_ && network::IsUDPNetwork(network)) {
    logger_->InfoContext(ctx, "outbound UoT connect packet connection to ", Escape(destination.String()));
    co_return co_await uot_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  mux::LogDial(*logger_, ctx, network, destination);
  co_return co_await DialDirect(std::move(ctx), std::move(network), std::move(destination));
}

network::Task<Result<network::ConnPtr>> Outbound::DialDirect(Context ctx, std::string network,
                                                             network::Socksaddr destination) {
  bool tcp = network::IsTCPNetwork(network);
  bool udp = network::IsUDPNetwork(network);
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  if (tcp) {
    // A placeholder error, overwritten by whichever branch dials.
    Result<network::ConnPtr> conn = Error::New("no connection");
    // The plugin is given no address here, as it received the server when it was created.
    if (plugin_)
      conn = co_await plugin_->DialContext(child);
    else
      conn = co_await dialer_->DialContext(child, "tcp", server_);
    if (!conn) co_return conn.error();
    network::SetNoDelay(conn->get());
    // The method decides the wire form. Both wrappers take over the connection and the
    // destination, so neither may be used here afterwards.
    if (method_->IsStream())
      co_return network::ConnPtr(std::make_shared<CipherClientConn>(std::move(*conn), method_, std::move(destination)));
    co_return network::ConnPtr(std::make_shared<ClientConn>(std::move(*conn), method_, std::move(destination)));
  }
  if (udp) {
    auto packets = co_await DialPackets(child);
    if (!packets) co_return packets.error();
    // Read before the call below moves packets away. The cast holds because DialPackets returns
    // nothing but a ClientPacketConn on success.
    size_t headroom = static_cast<ClientPacketConn&>(**packets).FrontHeadroom();
    co_return network::ConnPtr(
        std::make_shared<network::BoundPacketStream>(std::move(*packets), std::move(destination), headroom));
  }
  co_return Error::New("unknown network: " + network);
}

void Outbound::EnableUDPOverTCP(uint8_t version) {
  uot_ = std::make_unique<uot::Client>(mux::ProtocolDialerOf(this), version);
}

void Outbound::InterfaceUpdated() {
  if (mux_) mux_->Reset();
}

Error Outbound::Close() {
  if (mux_) mux_->Close();
  return {};
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  if (mux_) co_return co_await mux::ListenMultiplexed(*mux_, *logger_, std::move(ctx), std::move(destination));
  if (uot_) {
    logger_->InfoContext(ctx, "outbound UoT packet connection to ", Escape(destination.String()));
    co_return co_await uot_->ListenPacket(std::move(ctx), std::move(destination));
  }
  // On this path the destination serves the log and the child context only; DialPackets is not
  // told of it.
  logger_->InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  co_return co_await DialPackets(child);
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::ShadowsocksOutboundOptions options) {
  // Runs first, so a refused method or password returns before a dialer or plugin is made. The
  // clock comes from the context.
  QL_ASSIGN_OR_RETURN(auto method, Method::New(options.method, options.password, tls::TimeFuncFromContext(ctx)));
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  // The last argument says whether the server is given as a domain name instead of an IP address.
  QL_ASSIGN_OR_RETURN(auto dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  std::vector<std::string> dependencies;
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  sip003::PluginPtr plugin;
  if (!options.plugin.empty()) {
    // Has to precede the construction below, which moves dialer and server away.
    QL_ASSIGN_OR_RETURN(plugin, sip003::CreatePlugin(ctx, options.plugin, options.plugin_opts, router, dialer, server));
  }
  auto outbound =
      std::make_shared<Outbound>(logger, tag, options.network.Build(), std::move(dependencies), std::move(dialer),
                                 std::move(server), std::move(method), std::move(plugin));
  // UDP-over-TCP has priority: with it enabled and a multiplex block present, the block is
  // ignored. With enabled false, the multiplex block is used as if the other were absent.
  if (options.udp_over_tcp && options.udp_over_tcp->enabled) {
    outbound->EnableUDPOverTCP(uot::ClientVersion(options.udp_over_tcp->version));
  } else if (options.multiplex) {
    // The client's dialer is made from the raw pointer, so the outbound must exist first. On
    // failure the macro returns and the half-configured outbound is dropped.
    QL_ASSIGN_OR_RETURN(auto client,
                        mux::NewClientWithOptions(mux::ProtocolDialerOf(outbound.get()), logger, *options.multiplex));
    outbound->SetMultiplex(std::move(client));
  }
  return std::shared_ptr<adapter::Outbound>(std::move(outbound));
}

}  // namespace quorlane::shadowsocks
