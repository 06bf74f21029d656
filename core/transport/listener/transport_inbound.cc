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

void TransportInbound::NewConnectionEx(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                                       network::Socksaddr destination) {
  adapter::InboundContext metadata;
  metadata.EditIdentity().source = source;
  metadata.destination = destination;
  metadata.EditIdentity().inbound_detour = detour_;
  logger_->InfoContext(ctx, "inbound connection from ", source);
  SpawnServe(std::move(ctx), std::move(conn), std::move(metadata));
}

Error TransportInbound::StartListening() {
  if (!transport_) return Listener()->Start();
  detour_ = Listener()->ListenOptions().detour;
  return ServeTransport(transport_);
}

Error TransportInbound::StopFeeds() { return transport_ ? transport_->Close() : Error{}; }

}  // namespace quorlane::listener
