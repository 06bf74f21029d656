#include "core/protocol/direct/inbound.h"

#include "core/common/log/id.h"
#include "core/common/network/nat.h"
#include "core/common/log/logger.h"

namespace quorlane::direct {

namespace {

constexpr auto kDefaultUDPTimeout = std::chrono::seconds(300);

// Replies of a flow go to its client, whatever address they come from.
class DirectPacketWriter final : public udpnat::ReplyWriter {
 public:
  DirectPacketWriter(std::shared_ptr<listener::Listener> listener, network::Socksaddr source)
      : listener_(std::move(listener)), source_(std::move(source)) {}
  Error WriteReply(network::Buffer& buffer) override { return listener_->WritePacket(buffer, source_); }

 private:
  std::shared_ptr<listener::Listener> listener_;
  network::Socksaddr source_;
};

}  // namespace

Inbound::Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 option::DirectInboundOptions options)
    : ctx_(ctx),
      router_(std::move(router)),
      logger_(std::move(logger)),
      tag_(std::move(tag)),
      options_(std::move(options)) {
  options_.udp_fragment_default = true;
  const bool has_address = !options_.override_address.empty();
  const bool has_port = options_.override_port != 0;
  if (has_address && has_port) {
    override_mode_ = OverrideMode::kAddressAndPort;
    override_destination_ = network::Socksaddr::FromHost(options_.override_address, options_.override_port);
  } else if (has_address) {
    override_mode_ = OverrideMode::kAddress;
    override_destination_ = network::Socksaddr::FromHost(options_.override_address, 0);
  } else if (has_port) {
    override_mode_ = OverrideMode::kPort;
    override_destination_ = network::Socksaddr().WithPort(options_.override_port);
  }
}

void Inbound::Init() {
  std::weak_ptr<Inbound> weak = weak_from_this();
  listener::Options o;
  o.context = ctx_;
  o.logger = logger_;
  o.network = options_.network.Build();
  o.listen = options_;
  o.conn_handler = std::shared_ptr<listener::StreamHandler>(shared_from_this(), &accepted_);
  o.packet_handler = std::static_pointer_cast<listener::PacketHandler>(shared_from_this());
  listener_ = listener::New(std::move(o));
  auto timeout = options_.udp_timeout.value.count() > 0 ? options_.udp_timeout.value
                                                        : std::chrono::nanoseconds(kDefaultUDPTimeout);
  std::weak_ptr<listener::Listener> weak_listener = listener_;
  udp_nat_ = std::make_shared<udpnat::Service>(
      [this, weak_listener](const network::Socksaddr& source, const network::Socksaddr&) {
        return udpnat::Admission{log::ContextWithNewID(ctx_),
                                 std::make_shared<DirectPacketWriter>(weak_listener.lock(), source)};
      },
      [weak](Context ctx, network::PacketConnPtr flow, network::Socksaddr source, network::Socksaddr) {
        if (auto self = weak.lock())
          self->NewPacketConnectionEx(std::move(ctx), std::move(flow), std::move(source), nullptr);
        else
          (void)flow->Close();
      },
      timeout, ctx_);
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::DirectInboundOptions options) {
  auto inbound = std::make_shared<Inbound>(ctx, std::move(router), std::move(logger), tag, std::move(options));
  inbound->Init();
  return std::shared_ptr<adapter::Inbound>(inbound);
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart) return {};
  return listener_->Start();
}

Error Inbound::Close() {
  Error err = listener_->Close();
  udp_nat_->Close();
  return err;
}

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

void Inbound::NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                              adapter::CloseHandlerFunc on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = "direct";
  metadata.destination = Override(metadata.origin_destination);
  if (override_mode_ != OverrideMode::kNone)
    logger_->InfoContext(ctx, "inbound connection to ", metadata.destination);
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::NewPacketEx(network::Buffer& buffer, network::Socksaddr source) {
  udp_nat_->NewPacket(buffer.Bytes(), source, listener_->UDPAddr());
}

void Inbound::NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                                    adapter::CloseHandlerFunc on_close) {
  logger_->InfoContext(ctx, "inbound packet connection from ", source);
  adapter::InboundContext metadata;
  metadata.inbound_detour = options_.detour;
  metadata.source = source;
  RouteFlow(std::move(ctx), std::move(conn), std::move(metadata), listener_->UDPAddr(), std::move(on_close));
}

void Inbound::NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                    adapter::CloseHandlerFunc on_close) {
  logger_->InfoContext(ctx, "inbound packet connection from ", metadata.source);
  // The flow's datagrams are addressed to where the handing inbound got them.
  const network::Socksaddr origin = metadata.destination.IsValid() ? metadata.destination : listener_->UDPAddr();
  RouteFlow(std::move(ctx), std::move(conn), std::move(metadata), origin, std::move(on_close));
}

void Inbound::RouteFlow(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                        network::Socksaddr origin, adapter::CloseHandlerFunc on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = "direct";
  metadata.destination = Override(origin);
  logger_->InfoContext(ctx, "inbound packet connection to ", metadata.destination);
  if (override_mode_ != OverrideMode::kNone)
    conn = network::NewNatPacketConn(std::move(conn), origin, metadata.destination);
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace quorlane::direct
