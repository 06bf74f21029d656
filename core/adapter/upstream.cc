/*
 * Adapts two plain callbacks to the UpstreamHandler interface. The wrapper keeps one metadata
 * template for its lifetime. For an accepted flow it fills the addresses into a copy, calls the
 * callback for that kind of flow and returns the callback's task for the caller to await.
 */
#include "core/adapter/upstream.h"

namespace quorlane::adapter {
namespace {

// An address that is not valid leaves the template's value in place, so a flow with only a
// destination keeps the template's source.
InboundContext WithAddresses(InboundContext metadata, const FlowEnds& ends) {
  if (ends.source.IsValid()) metadata.EditIdentity().source = ends.source;
  if (ends.destination.IsValid()) metadata.destination = ends.destination;
  return metadata;
}

class UpstreamHandlerWrapper final : public UpstreamHandler {
 public:
  UpstreamHandlerWrapper(InboundContext metadata, StreamHandlerFunc stream_handler, PacketHandlerFunc packet_handler)
      : metadata_(std::move(metadata)),
        stream_handler_(std::move(stream_handler)),
        packet_handler_(std::move(packet_handler)) {}

  // Not a coroutine itself: the callback is called at once and its task passed on, so metadata_
  // has been copied before this returns.
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, FlowEnds ends) override {
    return stream_handler_(std::move(ctx), std::move(conn), WithAddresses(metadata_, ends));
  }
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn, FlowEnds ends) override {
    return packet_handler_(std::move(ctx), std::move(conn), WithAddresses(metadata_, ends));
  }

 private:
  InboundContext metadata_;
  StreamHandlerFunc stream_handler_;
  PacketHandlerFunc packet_handler_;
};

}  // namespace

std::shared_ptr<UpstreamHandler> NewUpstreamHandler(InboundContext metadata, StreamHandlerFunc stream_handler,
                                                    PacketHandlerFunc packet_handler) {
  return std::make_shared<UpstreamHandlerWrapper>(std::move(metadata), std::move(stream_handler),
                                                  std::move(packet_handler));
}

}  // namespace quorlane::adapter
