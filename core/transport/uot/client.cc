/*
 * Carries UDP flows over an ordinary stream dialer. DialContext and ListenPacket both go through
 * Open, which dials a marker name instead of the real destination and wraps the stream in a Conn.
 * The real destination then travels in the version 2 request or in the frames.
 */
#include "core/transport/uot/client.h"

#include "core/common/network/bound_packet_stream.h"
#include "core/transport/uot/conn.h"
#include "core/transport/uot/names.h"

namespace quorlane::uot {

uint8_t ClientVersion(uint8_t option) { return option == 0 || option == kVersion ? kVersion : kLegacyVersion; }

network::Task<Result<network::PacketConnPtr>> Client::Open(const Context& ctx, bool connect,
                                                           network::Socksaddr destination) {
  const bool legacy = version_ == kLegacyVersion;
  auto marker = network::Socksaddr::FromFqdn(legacy ? kLegacyMagicAddress : kMagicAddress, 0);
  auto stream = co_await dialer_->DialContext(ctx, "tcp", std::move(marker));
  if (!stream) co_return stream.error();
  // A legacy stream has no request to announce connect mode, so connect is forced to false and
  // each frame carries its address, even for a flow dialled to one destination.
  if (legacy) co_return network::PacketConnPtr(std::make_shared<Conn>(std::move(*stream), false, destination));
  Request request{connect, destination};
  co_return network::PacketConnPtr(
      std::make_shared<Conn>(std::move(*stream), connect, std::move(destination), std::move(request)));
}

network::Task<Result<network::ConnPtr>> Client::DialContext(Context ctx, std::string network,
                                                            network::Socksaddr destination) {
  if (!network::IsUDPNetwork(network))
    co_return co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  // Destination is passed as a copy because the bound stream below still needs it.
  auto packets = co_await Open(ctx, true, destination);
  if (!packets) co_return packets.error();
  co_return network::ConnPtr(
      std::make_shared<network::BoundPacketStream>(std::move(*packets), std::move(destination), kHeadroom));
}

network::Task<Result<network::PacketConnPtr>> Client::ListenPacket(Context ctx, network::Socksaddr destination) {
  co_return co_await Open(ctx, false, std::move(destination));
}

}  // namespace quorlane::uot
