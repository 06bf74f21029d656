/*
 * Masks packets by XORing the bytes after a leading salt with the SHA-256 of password and salt,
 * and wraps a packet connection with that masking.
 */
#include "core/protocol/hysteria/wire/xplus.h"

#include <sodium.h>

namespace quorlane::hysteria {

void XPlus::Apply(std::span<std::byte> packet) const {
  if (packet.size() < kXPlusSaltSize) return;
  uint8_t key[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(packet.data()), kXPlusSaltSize);
  crypto_hash_sha256_final(&state, key);
  auto* p = reinterpret_cast<uint8_t*>(packet.data()) + kXPlusSaltSize;
  size_t n = packet.size() - kXPlusSaltSize;
  // The 32-byte digest repeats, so byte 32 after the salt uses key[0] again. XOR is its own
  // inverse: a second Apply with the same salt restores the packet.
  for (size_t i = 0; i < n; ++i) p[i] ^= key[i % 32];
}

network::PacketConnPtr XPlusPacketConn(network::PacketConnPtr upstream, std::string password) {
  return std::make_shared<quic::ObfuscatedPacketConn>(std::move(upstream),
                                                      std::make_shared<XPlus>(std::move(password)));
}

}  // namespace quorlane::hysteria
