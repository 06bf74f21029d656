// The base of a listening inbound that may serve its streams over a V2Ray
// transport instead of its own sockets, and that takes the streams another
// inbound's detour hands over: both kinds are served as accepted ones,
// each in a session of the inbound's group.
#pragma once

#include <string>

#include "core/transport/listener/listening_inbound.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::listener {

class TransportInbound : public ListeningInbound,
                         public adapter::TCPInjectableInbound,
                         public adapter::UpstreamHandler {
 public:
  TransportInbound(std::string type, std::string tag, adapter::RouterPtr router, adapter::LoggerPtr logger);

  // A stream handed over by an inbound detour.
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) final;
  // A stream accepted by the transport server, served as an accepted
  // one and routed on to the listener's detour when it names one.
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::FlowEnds ends) final;
  // A transport hands over no packet flows: refused.
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn, adapter::FlowEnds ends) final;

  void SetTransport(v2ray::ServerTransportPtr transport) { transport_ = std::move(transport); }

 protected:
  // The sockets, or the transport serving them.
  Error StartListening() override;
  // With the sockets and the transport closed the serve loops end.
  Error StopFeeds() override;
  // Null unless a transport serves the sockets; TLS then belongs to it.
  const v2ray::ServerTransportPtr& Transport() const { return transport_; }

 private:
  v2ray::ServerTransportPtr transport_;
  std::string detour_;
};

}  // namespace quorlane::listener
