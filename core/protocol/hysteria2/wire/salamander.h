// Salamander: every QUIC packet travels as an 8-byte random salt and the
// packet XORed with BLAKE2b-256(password || salt).
#pragma once

#include <memory>
#include <string>

#include "core/transport/quic/obfuscated_packet_conn.h"

namespace quorlane::hysteria2 {

inline constexpr size_t kSalamanderSaltSize = 8;

class Salamander final : public quic::PacketObfuscator {
 public:
  explicit Salamander(std::string password) : key_(std::move(password)) {}
  size_t SaltSize() const override { return kSalamanderSaltSize; }
  void Apply(std::span<std::byte> packet) const override;

 private:
  std::string key_;
};

// `upstream` with Salamander around every packet.
network::PacketConnPtr SalamanderPacketConn(network::PacketConnPtr upstream, std::string password);

}  // namespace quorlane::hysteria2
