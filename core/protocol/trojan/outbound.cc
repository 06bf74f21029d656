/*
 * Carries streams and packet flows through one Trojan server. Without multiplexing, each dial
 * opens a connection to the server and wraps it in a client object that holds the key. With a
 * multiplex client set, DialContext and ListenPacket go to that client instead, and DialDirect
 * remains the way to a connection of its own. NewOutbound assembles the dialing parts first, then
 * the outbound, and attaches the client last because the client dials through the outbound.
 */
#include "core/protocol/trojan/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/bound_packet_stream.h"
#include "core/common/network/server_address.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/protocol/trojan/wire/protocol.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/mux/options.h"
#include "core/transport/mux/outbound_hook.h"

namespace quorlane::trojan {
Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
                   std::vector<std::string> dependencies, network::Socksaddr server, const KeyBytes& key, Parts parts)
    : AdaptedOutbound("trojan", std::move(tag), std::move(network), std::move(dependencies)),
      logger_(std::move(logger)),
      server_(std::move(server)),
      key_(key),
      parts_(std::move(parts)) {}

// Dials the server's address; the final destination travels only in ctx and, for streams, in the
// Trojan request.
network::Task<Result<network::ConnPtr>> Outbound::DialServer(const Context& ctx) {
  return parts_.Dial(ctx, server_);
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  if (mux_) co_return co_await mux::DialMultiplexed(*mux_, *logger_, std::move(ctx), std::move(network),
                                                    std::move(destination));
  mux::LogDial(*logger_, ctx, network, destination);
  co_return co_await DialDirect(std::move(ctx), std::move(network), std::move(destination));
}

// Does not look at mux_, so a stream opened here can't loop back into the multiplex client. It
// doesn't log either; DialContext does that before calling it.
network::Task<Result<network::ConnPtr>> Outbound::DialDirect(Context ctx, std::string network,
                                                             network::Socksaddr destination) {
  bool tcp = network::IsTCPNetwork(network);
  bool udp = network::IsUDPNetwork(network);
  // Built before destination is moved into the connection objects below.
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  auto conn = co_await DialServer(child);
  if (!conn) co_return conn.error();
  if (tcp) co_return network::ConnPtr(std::make_shared<ClientConn>(std::move(*conn), key_, std::move(destination)));
  if (udp) {
    auto packets = std::make_shared<ClientPacketConn>(std::move(*conn), key_);
    // The caller expects a stream, so the packet connection is bound to the one destination.
    co_return network::ConnPtr(std::make_shared<network::BoundPacketStream>(std::move(packets), std::move(destination),
                                                                              kClientPacketHeadroom));
  }
  (void)(*conn)->Close();
  // The network name is judged after the dial, so the open connection has to be closed before the
  // error is returned.
  co_return Error::New("unknown network: " + network);
}

// The destination serves only the log and the dial context here. The packet connection is given
// just the stream and the key, so it isn't tied to one peer.
network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  if (mux_) co_return co_await mux::ListenMultiplexed(*mux_, *logger_, std::move(ctx), std::move(destination));
  logger_->InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  auto conn = co_await DialServer(child);
  if (!conn) co_return conn.error();
  co_return network::PacketConnPtr(std::make_shared<ClientPacketConn>(std::move(*conn), key_));
}

// The outbound stays in use after this, so the multiplex client is reset and not closed, unlike in
// Close.
void Outbound::InterfaceUpdated() {
  if (mux_) mux_->Reset();
  if (parts_.transport) (void)parts_.transport->Close();
}

Error Outbound::Close() {
  // The client goes first, as its sessions run over the transport closed next. Only the
  // transport's error is reported.
  if (mux_) mux_->Close();
  return parts_.transport ? parts_.transport->Close() : Error{};
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::TrojanOutboundOptions options) {
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  Outbound::Parts parts;
  QL_ASSIGN_OR_RETURN(parts.dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  std::vector<std::string> dependencies;
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  bool has_transport = options.transport && !options.transport->type.empty();
  bool multiplex = options.multiplex && options.multiplex->enabled;
  // The last argument is true only for a server reached with neither a transport nor multiplexing.
  // A transport with an empty type counts as none.
  if (Error err = v2ray::BuildServerStack(parts, ctx, logger, options.server, server, options.tls, options.transport,
                                          !has_transport && !multiplex))
    return err;
  auto outbound = std::make_shared<Outbound>(logger, tag, options.network.Build(), std::move(dependencies), server,
                                             Key(options.password), std::move(parts));
  // The client gets a dialer made from a raw pointer to the outbound, and the outbound owns the
  // client, so the client must not be used after the outbound is gone.
  if (multiplex) {
    // The client's sessions are Trojan streams of the outbound itself.
    auto dialer = mux::ProtocolDialerOf(outbound.get());
    QL_ASSIGN_OR_RETURN(auto client, mux::NewClientWithOptions(std::move(dialer), logger, *options.multiplex));
    outbound->SetMultiplex(std::move(client));
  }
  return std::shared_ptr<adapter::Outbound>(std::move(outbound));
}

}  // namespace quorlane::trojan
