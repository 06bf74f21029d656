/*
 * Serves queued data before touching the connection below, for streams and for packets. Whatever
 * removes from the queue publishes the read-through flag again, so it turns true once the queue is
 * empty.
 */
#include "core/common/network/replay.h"

#include <algorithm>
#include <cstring>

namespace quorlane::network {

ReplayConn::ReplayConn(ConnPtr upstream, std::vector<Buffer> held) : WrapperConn(std::move(upstream)) {
  // Empty buffers are dropped: one at the front would make Read return 0, which stream readers
  // commonly take as the end.
  for (auto& b : held)
    if (b && !b.IsEmpty()) held_.push_back(std::move(b));
  layer_.held = this;
  PublishReadThrough();
}

Task<Result<size_t>> ReplayConn::Read(std::span<std::byte> out) {
  if (held_.empty()) co_return co_await upstream_->Read(out);
  Buffer& front = held_.front();
  size_t n = std::min(out.size(), front.Len());
  std::memcpy(out.data(), front.Data(), n);
  // A partly read buffer stays in front, so the next Read or TakeHeld continues with its rest.
  front.Advance(n);
  if (front.IsEmpty()) {
    held_.pop_front();
    PublishReadThrough();
  }
  co_return n;
}

Task<Error> ReplayConn::WaitReadable() {
  if (!held_.empty()) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

Buffer ReplayConn::TakeHeld() {
  if (held_.empty()) return {};
  Buffer out = std::move(held_.front());
  held_.pop_front();
  PublishReadThrough();
  return out;
}

ReplayPacketConn::ReplayPacketConn(PacketConnPtr upstream, std::vector<HeldPacket> held)
    : WrapperPacketConn(std::move(upstream)) {
  for (auto& p : held) held_.push_back(std::move(p));
  PublishReadThrough();
}

Task<Result<Socksaddr>> ReplayPacketConn::ReadPacket(Buffer& buffer) {
  if (held_.empty()) co_return co_await upstream_->ReadPacket(buffer);
  HeldPacket packet = std::move(held_.front());
  held_.pop_front();
  PublishReadThrough();
  auto space = buffer.FreeSpace();
  // As with a datagram socket, payload beyond the free space is lost, since the packet has already
  // left the queue.
  size_t n = std::min(space.size(), packet.payload.Len());
  std::memcpy(space.data(), packet.payload.Data(), n);
  buffer.Extend(n);
  co_return packet.destination;
}

Task<Error> ReplayPacketConn::WaitReadable() {
  if (!held_.empty()) co_return Error{};
  co_return co_await upstream_->WaitReadable();
}

}  // namespace quorlane::network
