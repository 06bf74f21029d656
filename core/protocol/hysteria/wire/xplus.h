// XPlus: every QUIC packet travels as a 16-byte random salt and the packet
// XORed with SHA-256(password || salt).
#pragma once

#include <string>

#include "core/transport/quic/obfuscated_packet_conn.h"

namespace quorlane::hysteria {

inline constexpr size_t kXPlusSaltSize = 16;

class XPlus final : public quic::PacketObfuscator {
 public:
  explicit XPlus(std::string password) : key_(std::move(password)) {}
  size_t SaltSize() const override { return kXPlusSaltSize; }
  void Apply(std::span<std::byte> packet) const override;

 private:
  std::string key_;
};

// `upstream` with XPlus around every packet.
network::PacketConnPtr XPlusPacketConn(network::PacketConnPtr upstream, std::string password);

}  // namespace quorlane::hysteria
