/*
 * Wraps a packet connection so that each datagram gains a salt and is XORed on the way out, and
 * loses both on the way in. Both directions run through the same Apply; Seal differs by writing
 * random salt bytes first. Work happens in the caller's buffer, except for a write that has no
 * room in front.
 */
#include "core/transport/quic/obfuscated_packet_conn.h"

#include <openssl/rand.h>

namespace quorlane::quic {

void PacketObfuscator::Seal(std::span<std::byte> salt_and_payload) const {
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(salt_and_payload.data()), static_cast<int>(SaltSize()));
  Apply(salt_and_payload);
}

ObfuscatedPacketConn::ObfuscatedPacketConn(network::PacketConnPtr upstream,
                                           std::shared_ptr<const PacketObfuscator> obfuscator)
    : WrapperPacketConn(std::move(upstream)), obfuscator_(std::move(obfuscator)), salt_(obfuscator_->SaltSize()) {
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Result<network::Socksaddr>> ObfuscatedPacketConn::ReadPacket(network::Buffer& buffer) {
  size_t start = buffer.Start();
  for (;;) {
    auto from = co_await upstream_->ReadPacket(buffer);
    if (!from) co_return from;
    // With a salt of 8, a datagram of 8 bytes is discarded and one of 9 yields a single byte.
    if (buffer.Len() > salt_) {
      obfuscator_->Apply(buffer.Bytes());
      buffer.Advance(salt_);
      co_return from;
    }
    buffer.Reset(start);  // nothing to deobfuscate: discarded
  }
}

network::Task<Error> ObfuscatedPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  // Start() is the room before the payload: with a salt of 8, a start of 8 is enough and 7 takes
  // the copy below.
  if (buffer.Start() >= salt_) {
    buffer.ExtendHeader(salt_);
    obfuscator_->Seal(buffer.Bytes());
    co_return co_await upstream_->WritePacket(buffer, destination);
  }
  // No headroom: a copy with room in front.
  network::Buffer copy = network::Buffer::Copy(buffer.Bytes(), salt_);
  copy.ExtendHeader(salt_);
  obfuscator_->Seal(copy.Bytes());
  co_return co_await upstream_->WritePacket(copy, destination);
}

}  // namespace quorlane::quic
