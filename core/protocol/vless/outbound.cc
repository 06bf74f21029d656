/*
 * Carries TCP streams and UDP flows to a VLESS server. DialContext and ListenPacket are the public
 * entries: with a multiplex client set they hand the flow to it, else they log it and go on to
 * DialDirect and ListenDirect, which dial the server once per flow. Streams get their VLESS header
 * and, when configured, the Vision layer in ClientStream; datagrams go through OpenPackets, which
 * picks one of three encodings. NewOutbound checks the options, builds the connection stack and
 * attaches the multiplex client last; dials made before that go direct.
 */
#include "core/protocol/vless/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/bound_packet_stream.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/protocol/vless/vision_conn.h"
#include "core/protocol/vless/wire/conn.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/mux/options.h"
#include "core/transport/mux/outbound_hook.h"
#include "core/transport/muxcool/client.h"
#include "core/transport/packetaddr/packet_conn.h"

namespace quorlane::vless {

Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
                   std::vector<std::string> dependencies, network::Socksaddr server, Uuid user, std::string flow,
                   PacketEncoding encoding, Parts parts)
    : AdaptedOutbound("vless", std::move(tag), std::move(network), std::move(dependencies)),
      logger_(std::move(logger)),
      server_(std::move(server)),
      user_(user),
      flow_(std::move(flow)),
      encoding_(encoding),
      parts_(std::move(parts)) {}

Request Outbound::RequestFor(uint8_t command, network::Socksaddr destination) const {
  return Request{user_, flow_, command, std::move(destination)};
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  // The multiplex client makes its own connections through DialDirect, so this test belongs here:
  // inside DialDirect it would send the client back into itself.
  if (mux_) co_return co_await mux::DialMultiplexed(*mux_, *logger_, std::move(ctx), std::move(network),
                                                    std::move(destination));
  mux::LogDial(*logger_, ctx, network, destination);
  co_return co_await DialDirect(std::move(ctx), std::move(network), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  if (mux_) co_return co_await mux::ListenMultiplexed(*mux_, *logger_, std::move(ctx), std::move(destination));
  logger_->InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
  co_return co_await ListenDirect(std::move(ctx), std::move(destination));
}

network::Task<Result<network::ConnPtr>> Outbound::DialDirect(Context ctx, std::string network,
                                                             network::Socksaddr destination) {
  bool tcp = network::IsTCPNetwork(network);
  if (!tcp && !network::IsUDPNetwork(network)) co_return Error::New("unknown network: " + network);
  if (!tcp) {
    logger_->InfoContext(ctx, "outbound packet connection to ", Escape(destination.String()));
    // A UDP dial is the packet path with one fixed peer: BoundPacketStream gives the packet
    // connection the shape of a stream bound to `destination`. The headroom includes the longest
    // packetaddr address whichever encoding is in use.
    auto packets = co_await OpenPackets(ctx, destination);
    if (!packets) co_return packets.error();
    co_return network::ConnPtr(
        std::make_shared<network::BoundPacketStream>(std::move(*packets), std::move(destination),
                                                     kPacketHeadroom + packetaddr::kMaxAddressLength));
  }
  // Built before `destination` is moved into the request below. The connection goes to `server_`;
  // the destination only travels in the context and in the header.
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  auto conn = co_await parts_.Dial(child, server_);
  if (!conn) co_return conn.error();
  logger_->InfoContext(ctx, "outbound connection to ", Escape(destination.String()));
  auto stream = ClientStream(std::move(*conn), RequestFor(kCommandTCP, std::move(destination)));
  if (!stream) co_return stream.error();
  // Dropping `request` here frees nothing: `top` is either the same object or a VisionConn that
  // holds it.
  co_return std::move(stream->top);
}

Result<Outbound::Stream> Outbound::ClientStream(network::ConnPtr conn, Request request) const {
  // Stays null without the Vision flow, which leaves `top` equal to `request`.
  network::RecordLayer* tls = nullptr;
  if (flow_ == kFlowVision) {
    // Looked up before `conn` is moved away; the pointer stays good because ClientConn takes over
    // the whole stack.
    auto found = VisionTLSOf(*conn);
    if (!found) {
      (void)conn->Close();
      return Wrap("initialize vision", found.error());
    }
    tls = *found;
  }
  Stream out;
  out.request = std::make_shared<ClientConn>(std::move(conn), std::move(request));
  out.top = out.request;
  // Vision sits above the VLESS header layer, so the request header itself is not padded, only the
  // stream that follows it.
  if (tls) out.top = std::make_shared<VisionConn>(out.request, tls, user_);
  return out;
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenDirect(Context ctx, network::Socksaddr destination) {
  co_return co_await OpenPackets(ctx, destination);
}

network::Task<Result<network::PacketConnPtr>> Outbound::OpenPackets(const Context& ctx,
                                                                    const network::Socksaddr& destination) {
  // A domain has no packet address: refused before a connection is spent.
  if (encoding_ == PacketEncoding::kPacketAddr && destination.IsFqdn())
    co_return Error::New("packetaddr: domain destination is not supported");
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  auto conn = co_await parts_.Dial(child, server_);
  if (!conn) co_return conn.error();
  if (encoding_ == PacketEncoding::kXudp) {
    // The mux command has no address in its header, so an empty one is passed; the real
    // destination goes to XudpClient.
    auto stream = ClientStream(std::move(*conn), RequestFor(kCommandMux, network::Socksaddr()));
    // From here the two pointers are used apart: the empty write goes to `request`, since with
    // Vision the same write on `top` would also send a padded frame, while the datagrams and the
    // close go through `top`.
    if (!stream) co_return stream.error();
    // The request goes out at once; the first datagram opens the flow.
    if (Error err = co_await stream->request->Write({})) {
      (void)stream->top->Close();
      co_return err;
    }
    // The ID is derived from the flow's source address, or from an empty address when the context
    // carries no inbound metadata.
    auto source = adapter::ContextFrom(ctx);
    co_return network::PacketConnPtr(std::make_shared<muxcool::XudpClient>(
        std::move(stream->top), destination,
        muxcool::GlobalIdOf(source ? source->Identity().source : network::Socksaddr())));
  }
  if (encoding_ == PacketEncoding::kPacketAddr) {
    // With packetaddr the real addresses travel with the datagrams, so the header and the inner
    // PacketConn both name the same fixed destination.
    network::Socksaddr magic = packetaddr::MagicDestination();
    auto stream = std::make_shared<ClientConn>(std::move(*conn), RequestFor(kCommandUDP, magic));
    co_return network::PacketConnPtr(
        std::make_shared<packetaddr::PacketConn>(std::make_shared<PacketConn>(std::move(stream), magic)));
  }
  // The destination is sent once, in the header, so this connection serves a single peer.
  auto stream = std::make_shared<ClientConn>(std::move(*conn), RequestFor(kCommandUDP, destination));
  co_return network::PacketConnPtr(std::make_shared<PacketConn>(std::move(stream), destination));
}

// Flows opened without multiplexing are not tracked by this class, so it has no list of them to
// close here.
void Outbound::InterfaceUpdated() {
  if (mux_) mux_->Reset();
  if (parts_.transport) (void)parts_.transport->Close();
}

// The multiplex client goes first, as its sessions run over connections dialled through `parts_`.
// The result is the transport's alone, and no error when there is no transport.
Error Outbound::Close() {
  if (mux_) mux_->Close();
  return parts_.transport ? parts_.transport->Close() : Error{};
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::VLESSOutboundOptions options) {
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  Outbound::Parts parts;
  QL_ASSIGN_OR_RETURN(parts.dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  std::vector<std::string> dependencies;
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  // A transport block with an empty type counts as no transport, and a multiplex block counts only
  // when enabled.
  bool has_transport = options.transport && !options.transport->type.empty();
  bool multiplex = options.multiplex && options.multiplex->enabled;
  if (Error err = v2ray::BuildServerStack(parts, ctx, logger, options.server, server, options.tls, options.transport,
                                          !has_transport && !multiplex && options.flow.empty()))
    return err;
  // Leaving the option out differs from setting it to an empty text: the first means XUDP, the
  // second plain VLESS UDP.
  Outbound::PacketEncoding encoding = Outbound::PacketEncoding::kXudp;
  if (options.packet_encoding) {
    const std::string& e = *options.packet_encoding;
    if (e.empty()) {
      encoding = Outbound::PacketEncoding::kNone;
    } else if (e == "packetaddr") {
      encoding = Outbound::PacketEncoding::kPacketAddr;
    } else if (e != "xudp") {
      return Error::New("unknown packet encoding: " + e);
    }
  }
  if (!options.flow.empty() && options.flow != kFlowVision) return Error::New("unsupported flow: " + options.flow);
  // UuidFromText accepts any text, so a mistyped ID is not refused here but becomes a different,
  // name-based one.
  auto outbound =
      std::make_shared<Outbound>(logger, tag, options.network.Build(), std::move(dependencies), server,
                                 UuidFromText(options.uuid), options.flow, encoding, std::move(parts));
  if (multiplex) {
    // The dialer is made from a pointer to the outbound, which therefore has to exist first; hence
    // SetMultiplex and not a constructor argument.
    auto dialer = mux::ProtocolDialerOf(outbound.get());
    QL_ASSIGN_OR_RETURN(auto client, mux::NewClientWithOptions(std::move(dialer), logger, *options.multiplex));
    outbound->SetMultiplex(std::move(client));
  }
  return std::shared_ptr<adapter::Outbound>(std::move(outbound));
}

}  // namespace quorlane::vless
