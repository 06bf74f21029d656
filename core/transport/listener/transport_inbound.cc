/*
 * Runs a stream from a detour and a stream accepted by a transport through the same
 * ServeHandedOver call; only the second kind needs its record built here, from the flow's ends and
 * the stored detour. Whether a transport was set before StartListening decides what is started,
 * and StopFeeds follows the same choice.
 */
#include "core/transport/listener/transport_inbound.h"

namespace quorlane::listener {

TransportInbound::TransportInbound(std::string type, std::string tag, adapter::RouterPtr router,
                                   adapter::LoggerPtr logger)
    : ListeningInbound(std::move(type), std::move(tag), std::move(router), std::move(logger)) {
  DeclareSinks({this, nullptr});
}

network::Task<Error> TransportInbound::NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  return ServeHandedOver(std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> TransportInbound::NewStream(Context ctx, network::ConnPtr conn, adapter::FlowEnds ends) {
  adapter::InboundContext metadata;
  metadata.EditIdentity().source = ends.source;
  metadata.destination = ends.destination;
  metadata.EditIdentity().inbound_detour = detour_;
  logger_->InfoContext(ctx, "inbound connection from ", ends.source);
  return ServeHandedOver(std::move(ctx), std::move(conn), std::move(metadata));
}

// The connection is closed before the error is returned, because it is passed on to nothing else.
network::Task<Error> TransportInbound::NewPacketFlow(Context, network::PacketConnPtr conn, adapter::FlowEnds) {
  (void)conn->Close();
  co_return network::ErrInvalidArgument();
}

Error TransportInbound::StartListening() {
  if (!transport_) return Listener()->Start();
  // Stored before the transport starts serving, since NewStream reads it for each stream the
  // transport accepts.
  detour_ = Listener()->ListenOptions().detour;
  return ServeTransport(transport_);
}

Error TransportInbound::StopFeeds() { return transport_ ? transport_->Close() : Error{}; }

}  // namespace quorlane::listener
