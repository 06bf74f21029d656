/*
 * Forwards reads and writes to the wrapped connection and counts their size only on success; a
 * copy that bypasses the wrapper calls CountRead and CountWrite itself.
 */
#include "core/common/network/counting.h"

namespace quorlane::network {

Task<Result<size_t>> CountingConn::Read(std::span<std::byte> out) {
  auto n = co_await upstream_->Read(out);
  if (n.ok()) CountRead(*n);
  co_return n;
}

Task<Error> CountingConn::Write(std::span<const std::byte> data) {
  Error err = co_await upstream_->Write(data);
  if (!err) CountWrite(data.size());
  co_return err;
}

Task<Error> CountingConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  Error err = co_await upstream_->WriteBuffers(data);
  if (!err) CountWrite(boost::asio::buffer_size(data));
  co_return err;
}

Task<Result<Socksaddr>> CountingPacketConn::ReadPacket(Buffer& buffer) {
  // The buffer may already hold bytes, so only the growth counts: 20 before and 120 after gives
  // 100.
  size_t before = buffer.Len();
  auto from = co_await upstream_->ReadPacket(buffer);
  if (from.ok()) CountRead(buffer.Len() - before);
  co_return from;
}

Task<Error> CountingPacketConn::WritePacket(Buffer& buffer, const Socksaddr& destination) {
  size_t n = buffer.Len();
  Error err = co_await upstream_->WritePacket(buffer, destination);
  if (!err) CountWrite(n);
  co_return err;
}

}  // namespace quorlane::network
