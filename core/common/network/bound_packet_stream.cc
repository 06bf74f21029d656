/*
 * Adapts a packet connection to stream calls, passing each datagram through a pooled buffer.
 */
#include "core/common/network/bound_packet_stream.h"

#include <algorithm>
#include <cstring>

namespace quorlane::network {

Task<Result<size_t>> BoundPacketStream::Read(std::span<std::byte> out) {
  Buffer buffer = Buffer::Get(kLargeBufferSize);
  auto from = co_await conn_->ReadPacket(buffer);
  if (!from) co_return from.error();
  // A 1500-byte datagram read into a 1000-byte span returns 1000; the other 500 are dropped with
  // the buffer.
  size_t n = std::min(out.size(), buffer.Len());
  std::memcpy(out.data(), buffer.Data(), n);
  co_return n;
}

Task<Error> BoundPacketStream::Write(std::span<const std::byte> data) {
  Buffer buffer = Buffer::Copy(data, headroom_);
  co_return co_await conn_->WritePacket(buffer, destination_);
}

}  // namespace quorlane::network
