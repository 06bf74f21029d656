#include "core/protocol/hysteria2/wire/salamander.h"

#include <openssl/rand.h>
#include <sodium.h>

namespace quorlane::hysteria2 {

void Salamander::Apply(std::span<std::byte> packet) const {
  if (packet.size() < kSalamanderSaltSize) return;
  uint8_t hash[32];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof hash);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(packet.data()), kSalamanderSaltSize);
  crypto_generichash_final(&state, hash, sizeof hash);
  auto* p = reinterpret_cast<uint8_t*>(packet.data()) + kSalamanderSaltSize;
  size_t n = packet.size() - kSalamanderSaltSize;
  for (size_t i = 0; i < n; ++i) p[i] ^= hash[i % 32];
}

void Salamander::Seal(std::span<std::byte> salt_and_payload) const {
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(salt_and_payload.data()), kSalamanderSaltSize);
  Apply(salt_and_payload);
}

SalamanderPacketConn::SalamanderPacketConn(network::PacketConnPtr upstream, std::string password)
    : WrapperPacketConn(std::move(upstream)), salamander_(std::move(password)) {
  layer_.reads_through = false;
  layer_.writes_through = false;
}

network::Task<Result<network::Socksaddr>> SalamanderPacketConn::ReadPacket(network::Buffer& buffer) {
  size_t start = buffer.Start();
  for (;;) {
    auto from = co_await upstream_->ReadPacket(buffer);
    if (!from) co_return from;
    if (buffer.Len() > kSalamanderSaltSize) {
      salamander_.Apply(buffer.Bytes());
      buffer.Advance(kSalamanderSaltSize);
      co_return from;
    }
    buffer.Reset(start);  // nothing to deobfuscate: discarded
  }
}

network::Task<Error> SalamanderPacketConn::WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) {
  if (buffer.Start() >= kSalamanderSaltSize) {
    buffer.ExtendHeader(kSalamanderSaltSize);
    salamander_.Seal(buffer.Bytes());
    co_return co_await upstream_->WritePacket(buffer, destination);
  }
  // No headroom: a copy with room in front.
  network::Buffer copy = network::Buffer::Copy(buffer.Bytes(), kSalamanderSaltSize);
  copy.ExtendHeader(kSalamanderSaltSize);
  salamander_.Seal(copy.Bytes());
  co_return co_await upstream_->WritePacket(copy, destination);
}

}  // namespace quorlane::hysteria2
