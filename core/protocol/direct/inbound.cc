/*
 * Turns accepted connections and datagrams into routed flows whose destination a configured
 * override may replace. The constructor settles the override mode once, and Init, called by
 * NewInbound, then starts listening and sets up the NAT. Streams pass through Admit into the
 * router. Datagrams go from NewPacket into the NAT, whose flows arrive at NewNatFlow and pass
 * through AdmitFlow. Connections and flows handed over by a detour get the same admission, but are
 * routed in the caller's task.
 */
#include "core/protocol/direct/inbound.h"

#include "core/common/log/id.h"
#include "core/common/network/nat.h"
#include "core/common/log/logger.h"

namespace quorlane::direct {

namespace {

// Replies of a flow go to its client, whatever address they come from,
// through the socket its datagrams come in on.
class DirectPacketWriter final : public udpnat::ReplyWriter {
 public:
  DirectPacketWriter(std::shared_ptr<listener::Listener> listener, size_t socket, network::Socksaddr source)
      : listener_(std::move(listener)), socket_(socket), source_(std::move(source)) {}
  Error WriteReply(network::Buffer& buffer) override { return listener_->WritePacketVia(socket_, buffer, source_); }

 private:
  // Shared ownership: the listener object stays alive as long as a flow's writer may still answer
  // through it.
  std::shared_ptr<listener::Listener> listener_;
  size_t socket_;
  network::Socksaddr source_;
};

}  // namespace

Inbound::Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 option::DirectInboundOptions options)
    : ListeningInbound("direct", std::move(tag), std::move(router), std::move(logger)),
      ctx_(ctx),
      options_(std::move(options)) {
  DeclareSinks({this, this});
  // Set before Init copies options_ into the listener's options, so the listener sees this
  // default.
  options_.udp_fragment_default = true;
  const bool has_address = !options_.override_address.empty();
  const bool has_port = options_.override_port != 0;
  // Port 0 counts as unset. An address with port 53 gives kAddressAndPort, the same address with
  // port 0 gives kAddress, port 53 alone gives kPort, and neither leaves kNone.
  if (has_address && has_port) {
    override_mode_ = OverrideMode::kAddressAndPort;
    override_destination_ = network::Socksaddr::FromHost(options_.override_address, options_.override_port);
  } else if (has_address) {
    override_mode_ = OverrideMode::kAddress;
    // The port 0 is a placeholder: Override fills in the port of the incoming destination.
    override_destination_ = network::Socksaddr::FromHost(options_.override_address, 0);
  } else if (has_port) {
    override_mode_ = OverrideMode::kPort;
    // Carries a port without an address; Override reads just the port in this mode.
    override_destination_ = network::Socksaddr().WithPort(options_.override_port);
  }
}

void Inbound::Init() {
  listener::Options o;
  o.context = ctx_;
  o.logger = logger_;
  o.network = options_.network.Build();
  o.listen = options_;
  // Each socket's datagrams feed a shard of the NAT table of their own,
  // and each flow answers through its socket.
  o.udp_socket_per_thread = true;
  Listen(std::move(o));
  // Weak, so that the callback below does not itself keep the listener alive; a strong reference
  // is taken for each admitted flow.
  std::weak_ptr<listener::Listener> weak_listener = Listener();
  UseNat(
      ctx_,
      [this, weak_listener](const network::Socksaddr& source, const network::Socksaddr&, size_t socket) {
        // Each admission gets its own log ID, and a writer tied to the client's address and to the
        // socket the datagram came in on.
        return udpnat::Admission{log::ContextWithNewID(ctx_),
                                 std::make_shared<DirectPacketWriter>(weak_listener.lock(), socket, source)};
      },
      options_.udp_timeout.value);
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::DirectInboundOptions options) {
  auto inbound = std::make_shared<Inbound>(ctx, std::move(router), std::move(logger), tag, std::move(options));
  inbound->Init();
  return std::shared_ptr<adapter::Inbound>(inbound);
}

// For a destination with port 443, kAddress yields the configured host on port 443, while kPort
// with 8443 keeps the address and changes the port to 8443.
network::Socksaddr Inbound::Override(network::Socksaddr destination) const {
  switch (override_mode_) {
    case OverrideMode::kAddressAndPort:
      return override_destination_;
    case OverrideMode::kAddress:
      // A domain name given alone keeps the name, like the full override.
      return override_destination_.WithPort(destination.Port());
    case OverrideMode::kPort:
      return destination.WithPort(override_destination_.Port());
    case OverrideMode::kNone:
      break;
  }
  return destination;
}

void Inbound::Admit(const Context& ctx, adapter::InboundContext& metadata) const {
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "direct";
  // Computed from origin_destination, so whatever metadata.destination held before is discarded;
  // without an override it becomes the original destination.
  metadata.destination = Override(metadata.origin_destination);
  if (override_mode_ != OverrideMode::kNone)
    logger_->InfoContext(ctx, "inbound connection to ", metadata.destination);
}

network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  // Has to run before the moves below, since it reads ctx and edits metadata.
  Admit(ctx, metadata);
  return router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> Inbound::NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  Admit(ctx, metadata);
  return router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

void Inbound::NewPacket(network::Buffer& buffer, network::Socksaddr source, size_t socket) {
  // The listener's own UDP address stands as the destination. The socket index travels along so
  // that the admission callback can build a writer for that same socket.
  Nat().NewPacket(buffer.Bytes(), source, Listener()->UDPAddr(), socket);
}

void Inbound::NewNatFlow(Context ctx, network::PacketConnPtr conn, network::Socksaddr source, network::Socksaddr) {
  logger_->InfoContext(ctx, "inbound packet connection from ", source);
  adapter::InboundContext metadata;
  metadata.EditIdentity().inbound_detour = options_.detour;
  metadata.EditIdentity().source = source;
  // May replace conn with a wrapper, so it has to come before conn is moved into the spawned
  // route.
  AdmitFlow(ctx, conn, metadata, Listener()->UDPAddr());
  SpawnFlowRoute(std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> Inbound::NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                            adapter::InboundContext metadata) {
  logger_->InfoContext(ctx, "inbound packet connection from ", metadata.Identity().source);
  // The flow's datagrams are addressed to where the handing inbound got them.
  const network::Socksaddr origin = metadata.destination.IsValid() ? metadata.destination : Listener()->UDPAddr();
  AdmitFlow(ctx, conn, metadata, origin);
  return router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
}

void Inbound::AdmitFlow(const Context& ctx, network::PacketConnPtr& conn, adapter::InboundContext& metadata,
                        network::Socksaddr origin) const {
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "direct";
  metadata.destination = Override(origin);
  logger_->InfoContext(ctx, "inbound packet connection to ", metadata.destination);
  // With an override the flow is wrapped with both addresses, to translate between origin and the
  // new destination. With kNone the two are equal and conn passes through untouched.
  if (override_mode_ != OverrideMode::kNone)
    conn = network::NewNatPacketConn(std::move(conn), origin, metadata.destination);
}

}  // namespace quorlane::direct
