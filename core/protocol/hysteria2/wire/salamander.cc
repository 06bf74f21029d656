/*
 * Hashes the password followed by a packet's leading salt and XORs the rest of the packet with the
 * result, in place.
 */
#include "core/protocol/hysteria2/wire/salamander.h"

#include <sodium.h>

namespace quorlane::hysteria2 {

// The salt itself is left unchanged, so a second call derives the same hash and restores the
// packet. The 32 hash bytes repeat: body byte 32 uses hash[0] again. Packets shorter than the salt
// stay as they are.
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

network::PacketConnPtr SalamanderPacketConn(network::PacketConnPtr upstream, std::string password) {
  return std::make_shared<quic::ObfuscatedPacketConn>(std::move(upstream),
                                                      std::make_shared<Salamander>(std::move(password)));
}

}  // namespace quorlane::hysteria2
