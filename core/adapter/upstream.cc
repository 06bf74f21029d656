#include "core/adapter/upstream.h"

#include "core/adapter/inbound_context_helpers.h"

namespace quorlane::adapter {
namespace {

InboundContext WithAddresses(InboundContext metadata, const network::Socksaddr& source,
                             const network::Socksaddr& destination) {
  if (source.IsValid()) metadata.EditIdentity().source = source;
  if (destination.IsValid()) metadata.destination = destination;
  return metadata;
}

InboundContext FromContext(const Context& ctx) {
  auto carried = ContextFrom(ctx);
  return carried ? *carried : InboundContext{};
}

class UpstreamHandlerWrapper final : public UpstreamHandlerAdapter {
 public:
  UpstreamHandlerWrapper(InboundContext metadata, ConnectionHandlerFunc connection_handler,
                         PacketHandlerFunc packet_handler, ErrorHandlerFunc error_handler)
      : metadata_(std::move(metadata)),
        connection_handler_(std::move(connection_handler)),
        packet_handler_(std::move(packet_handler)),
        error_handler_(std::move(error_handler)) {}

  network::Task<Error> NewConnection(Context ctx, network::ConnPtr conn, PlainMetadata m) override {
    return connection_handler_(std::move(ctx), std::move(conn), WithAddresses(metadata_, m.source, m.destination));
  }
  network::Task<Error> NewPacketConnection(Context ctx, network::PacketConnPtr conn, PlainMetadata m) override {
    return packet_handler_(std::move(ctx), std::move(conn), WithAddresses(metadata_, m.source, m.destination));
  }
  void NewError(Context ctx, Error error) override { error_handler_(std::move(ctx), std::move(error)); }

 private:
  InboundContext metadata_;
  ConnectionHandlerFunc connection_handler_;
  PacketHandlerFunc packet_handler_;
  ErrorHandlerFunc error_handler_;
};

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

class UpstreamContextHandlerWrapperEx final : public UpstreamHandlerAdapterEx {
 public:
  UpstreamContextHandlerWrapperEx(ConnectionHandlerFuncEx connection_handler, PacketHandlerFuncEx packet_handler)
      : connection_handler_(std::move(connection_handler)), packet_handler_(std::move(packet_handler)) {}

  void NewConnectionEx(Context ctx, network::ConnPtr conn, network::Socksaddr source, network::Socksaddr destination,
                       CloseHandlerFunc on_close) override {
    auto metadata = WithAddresses(FromContext(ctx), source, destination);
    connection_handler_(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  }
  void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                             network::Socksaddr destination, CloseHandlerFunc on_close) override {
    auto metadata = WithAddresses(FromContext(ctx), source, destination);
    packet_handler_(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  }

 private:
  ConnectionHandlerFuncEx connection_handler_;
  PacketHandlerFuncEx packet_handler_;
};

class RouteContextHandlerWrapperEx final : public UpstreamHandlerAdapterEx {
 public:
  explicit RouteContextHandlerWrapperEx(std::shared_ptr<Router> router) : router_(std::move(router)) {}

  void NewConnectionEx(Context ctx, network::ConnPtr conn, network::Socksaddr source, network::Socksaddr destination,
                       CloseHandlerFunc on_close) override {
    auto metadata = WithAddresses(FromContext(ctx), source, destination);
    router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  }
  void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                             network::Socksaddr destination, CloseHandlerFunc on_close) override {
    auto metadata = WithAddresses(FromContext(ctx), source, destination);
    router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  }

 private:
  std::shared_ptr<Router> router_;
};

}  // namespace

std::shared_ptr<UpstreamHandlerAdapter> NewUpstreamHandler(InboundContext metadata,
                                                           ConnectionHandlerFunc connection_handler,
                                                           PacketHandlerFunc packet_handler,
                                                           ErrorHandlerFunc error_handler) {
  return std::make_shared<UpstreamHandlerWrapper>(std::move(metadata), std::move(connection_handler),
                                                  std::move(packet_handler), std::move(error_handler));
}

std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamHandlerEx(InboundContext metadata,
                                                               ConnectionHandlerFuncEx connection_handler,
                                                               PacketHandlerFuncEx packet_handler) {
  return std::make_shared<UpstreamHandlerWrapperEx>(std::move(metadata), std::move(connection_handler),
                                                    std::move(packet_handler));
}

std::shared_ptr<UpstreamHandlerAdapterEx> NewUpstreamContextHandlerEx(ConnectionHandlerFuncEx connection_handler,
                                                                      PacketHandlerFuncEx packet_handler) {
  return std::make_shared<UpstreamContextHandlerWrapperEx>(std::move(connection_handler), std::move(packet_handler));
}

std::shared_ptr<UpstreamHandlerAdapterEx> NewRouteContextHandlerEx(std::shared_ptr<Router> router) {
  return std::make_shared<RouteContextHandlerWrapperEx>(std::move(router));
}

PlainMetadata UpstreamMetadata(const InboundContext& metadata) {
  return PlainMetadata{"", metadata.Identity().source.Unmap(), metadata.destination.Unmap()};
}

}  // namespace quorlane::adapter
