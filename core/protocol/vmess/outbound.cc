/*
 * Opens connections to one VMess server and hands them out as streams or packet connections.
 * DialContext and ListenPacket go through the multiplex client when one is set; otherwise each
 * call dials a server connection of its own and wraps it in a ClientConn. The request header
 * leaves only with the first write, so a successful dial does not yet mean that the server has
 * accepted the request. NewOutbound turns the options into the dialing parts, keys and security,
 * and returns an error at the first option it cannot use.
 */
#include "core/protocol/vmess/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/server_address.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/protocol/vmess/time_source.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/mux/options.h"
#include "core/transport/mux/outbound_hook.h"
#include "core/transport/muxcool/client.h"
#include "core/transport/packetaddr/packet_conn.h"

namespace quorlane::vmess {

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
                   std::vector<std::string> dependencies, network::Socksaddr server, Client client, Parts parts)
    : AdaptedOutbound("vmess", std::move(tag), std::move(network), std::move(dependencies)),
      logger_(std::move(logger)),
      server_(std::move(server)),
      client_(std::move(client)),
      parts_(std::move(parts)) {}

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

// Never looks at mux_, so a connection can be dialed here without being multiplexed again.
network::Task<Result<network::ConnPtr>> Outbound::DialDirect(Context ctx, std::string network,
                                                             network::Socksaddr destination) {
  bool tcp = network::IsTCPNetwork(network);
  // Checked before dialing, so an unknown network name costs no connection.
  if (!tcp && !network::IsUDPNetwork(network)) co_return Error::New("unknown network: " + network);
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  auto conn = co_await DialServer(child);
  if (!conn) {
    co_return conn.error();
  }
  // "udp" here is plain VMess UDP, its datagrams read as a stream.
  auto header = NewRequestHeader(tcp ? kCommandTcp : kCommandUdp, destination, client_.security, client_.options);
  // Command and transfer must agree: TCP goes with a stream, UDP with one datagram per chunk. The
  // clock is read after the dial, so a slow dial does not age the time sealed into the header.
  co_return network::ConnPtr(std::make_shared<ClientConn>(std::move(*conn), client_.keys, std::move(header),
                                                          client_.clock(),
                                                          tcp ? Transfer::kStream : Transfer::kPacket));
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  if (mux_) co_return co_await mux::ListenMultiplexed(*mux_, *logger_, std::move(ctx), std::move(destination));
  logger_->InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
  bool packet_addr = packet_encoding_ == PacketEncoding::kPacketAddr;
  bool xudp = packet_encoding_ == PacketEncoding::kXudp;
  // A domain has no packet address: refused before a connection is spent.
  if (packet_addr && destination.IsFqdn()) co_return Error::New("packetaddr: domain destination is not supported");
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  auto conn = co_await DialServer(child);
  if (!conn) co_return conn.error();
  if (xudp) {
    // XUDP travels under the mux command over a byte stream, hence kStream although the caller
    // sends datagrams; keeping them apart is left to XudpClient rather than to the chunks.
    auto header = NewRequestHeader(kCommandMux, destination, client_.security, client_.options);
    auto stream = std::make_shared<ClientConn>(std::move(*conn), client_.keys, std::move(header), client_.clock(),
                                               Transfer::kStream);
    // The global ID is derived from the flow's source address, or from an empty address when the
    // context carries no inbound context.
    auto source = adapter::ContextFrom(ctx);
    co_return network::PacketConnPtr(std::make_shared<muxcool::XudpClient>(
        std::move(stream), destination,
        muxcool::GlobalIdOf(source ? source->Identity().source : network::Socksaddr())));
  }
  // With packetaddr the request names the magic destination, which the inbound recognises, and the
  // real addresses travel in the datagrams. Otherwise the stream is tied to the one destination
  // asked for.
  network::Socksaddr target = packet_addr ? packetaddr::MagicDestination() : destination;
  auto header = NewRequestHeader(kCommandUdp, target, client_.security, client_.options);
  auto stream = std::make_shared<ClientConn>(std::move(*conn), client_.keys, std::move(header), client_.clock(),
                                             Transfer::kPacket);
  network::PacketConnPtr packets = std::make_shared<ChunkPacketConn>(std::move(stream), std::move(target));
  // Wrapped around the chunk connection, not inside it, so that a datagram and its address share
  // one chunk, matching the order of layers on the inbound.
  if (packet_addr) packets = std::make_shared<packetaddr::PacketConn>(std::move(packets));
  co_return packets;
}

// The mux client and transport are reset or closed but stay in place, so later dials go through
// the same objects.
void Outbound::InterfaceUpdated() {
  if (mux_) mux_->Reset();
  if (parts_.transport) (void)parts_.transport->Close();
}

Error Outbound::Close() {
  // The mux client goes first, as its sessions run over connections this outbound dialed. Only the
  // transport's error is reported.
  if (mux_) mux_->Close();
  return parts_.transport ? parts_.transport->Close() : Error{};
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::VMessOutboundOptions options) {
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  Outbound::Parts parts;
  QL_ASSIGN_OR_RETURN(parts.dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  std::vector<std::string> dependencies;
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  if (Error err = v2ray::BuildServerStack(parts, ctx, logger, options.server, server, options.tls, options.transport,
                                          false))
    return err;
  // An empty option keeps kNone, plain VMess UDP with one destination per connection. An
  // unrecognised name is an error instead of falling back to that.
  Outbound::PacketEncoding encoding = Outbound::PacketEncoding::kNone;
  if (options.packet_encoding == "xudp") {
    encoding = Outbound::PacketEncoding::kXudp;
  } else if (options.packet_encoding == "packetaddr") {
    encoding = Outbound::PacketEncoding::kPacketAddr;
  } else if (!options.packet_encoding.empty()) {
    return Error::New("unknown packet encoding: " + options.packet_encoding);
  }
  // Has to stand between BuildServerStack, which fills in `parts`, and the move of `parts` below,
  // because the choice depends on whether there is a TLS dialer.
  QL_ASSIGN_OR_RETURN(auto security, ResolveSecurity(options.security, parts.tls_dialer != nullptr));
  Outbound::Client client;
  Uuid id = UuidFromText(options.uuid);
  client.keys.cmd_key = CmdKey(id);
  // The list alone selects the header form in ClientConn: an alter_id of 0 or less leaves it empty
  // and gives AEAD, while 4 gives the legacy header with an ID picked per connection.
  if (options.alter_id > 0) client.keys.alter_ids = AlterIds(id, static_cast<size_t>(options.alter_id));
  client.security = security;
  client.clock = UnixClockFromContext(ctx);
  // Uses the resolved security, not the option's text, so the header options fit what is really
  // used.
  client.options = RequestOptions(security, options.global_padding, options.authenticated_length);
  auto outbound = std::make_shared<Outbound>(logger, tag, options.network.Build(), std::move(dependencies), server,
                                             std::move(client), std::move(parts));
  outbound->SetPacketEncoding(encoding);
  if (options.multiplex && options.multiplex->enabled) {
    // Built from a bare pointer because the outbound will own the mux client; a shared pointer
    // back to the outbound would keep both alive for good.
    auto dialer = mux::ProtocolDialerOf(outbound.get());
    QL_ASSIGN_OR_RETURN(auto mux_client, mux::NewClientWithOptions(std::move(dialer), logger, *options.multiplex));
    outbound->SetMultiplex(std::move(mux_client));
  }
  return std::shared_ptr<adapter::Outbound>(std::move(outbound));
}

}  // namespace quorlane::vmess
