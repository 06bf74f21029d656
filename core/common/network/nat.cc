/*
 * Swaps one address for another on the way through a packet connection, leaving payloads alone.
 * Writes to `destination_` go to `origin_`; in two-way mode reads from `origin_` are reported as
 * `destination_`.
 */
#include "core/common/network/nat.h"

namespace quorlane::network {

Task<Result<Socksaddr>> NatPacketConn::ReadPacket(Buffer& buffer) {
  auto from = co_await upstream_->ReadPacket(buffer);
  // The sender is known only after the read, so the swap comes last; errors and other senders pass
  // unchanged.
  if (from.ok() && two_way_ && *from == origin_) co_return destination_;
  co_return from;
}

Task<Error> NatPacketConn::WritePacket(Buffer& buffer, const Socksaddr& destination) {
  // Compared as a whole address, so other destinations keep their own.
  if (destination == destination_) co_return co_await upstream_->WritePacket(buffer, origin_);
  co_return co_await upstream_->WritePacket(buffer, destination);
}

PacketConnPtr NewUnidirectionalNatPacketConn(PacketConnPtr conn, Socksaddr origin, Socksaddr destination) {
  return std::make_shared<NatPacketConn>(std::move(conn), std::move(origin), std::move(destination), false);
}

PacketConnPtr NewNatPacketConn(PacketConnPtr conn, Socksaddr origin, Socksaddr destination) {
  return std::make_shared<NatPacketConn>(std::move(conn), std::move(origin), std::move(destination), true);
}

PacketConnPtr NewDestinationNatPacketConn(PacketConnPtr conn, Socksaddr origin, Socksaddr destination) {
  return NewNatPacketConn(std::move(conn), std::move(origin), std::move(destination));
}

}  // namespace quorlane::network
