#include "core/adapter/upstream.h"

namespace quorlane::adapter {
namespace {

InboundContext WithAddresses(InboundContext metadata, const network::Socksaddr& source,
                             const network::Socksaddr& destination) {
  if (source.IsValid()) metadata.EditIdentity().source = source;
  if (destination.IsValid()) metadata.destination = destination;
  return metadata;
}

class UpstreamHandlerWrapperEx final : public UpstreamHandlerAdapterEx {
 public:
  UpstreamHandlerWrapperEx(InboundContext metadata, ConnectionHandlerFuncEx connection_handler,
                           PacketHandlerFuncEx packet_handler)
      : metadata_(std::move(metadata)),
        connection_handler_(std::move(connection_handler)),
        packet_handler_(std::move(packet_handler)) {}

  void NewConnectionEx(Context ctx, network::ConnPtr conn, network::Socksaddr source, network::Socksaddr destination,
                       CloseHandlerFunc on_close) override {
    connection_handler_(std::move(ctx), std::move(conn), WithAddresses(metadata_, source, destination),
                        std::move(on_close));
  }
  void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                             network::Socksaddr destination, CloseHandlerFunc on_close) override {
    packet_handler_(std::move(ctx), std::move(conn), WithAddresses(metadata_, source, destination),
                    std::move(on_close));
  }

 private:
  InboundContext metadata_;
  ConnectionHandlerFuncEx connection_handler_;
  PacketHandlerFuncEx packet_handler_;
};

}  // namespace

std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamHandlerEx(InboundContext metadata,
                                                               ConnectionHandlerFuncEx connection_handler,
                                                               PacketHandlerFuncEx packet_handler) {
  return std::make_shared<UpstreamHandlerWrapperEx>(std::move(metadata), std::move(connection_handler),
                                                    std::move(packet_handler));
}

}  // namespace quorlane::adapter
