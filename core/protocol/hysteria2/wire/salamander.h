// Salamander: every QUIC packet travels as an 8-byte random salt and the
// packet XORed with BLAKE2b-256(password || salt), so no byte on the wire
// looks like QUIC. The packet connection wrapper turns each datagram in
// place; a datagram too short to hold a salt is dropped.
#pragma once

#include <array>
#include <string>

#include "core/common/network/conn.h"

namespace quorlane::hysteria2 {

inline constexpr size_t kSalamanderSaltSize = 8;

class Salamander {
 public:
  explicit Salamander(std::string password) : key_(std::move(password)) {}
  // `packet` begins with the salt; XORs what follows it with the salted
  // hash. The same call turns an obfuscated packet back.
  void Apply(std::span<std::byte> packet) const;
  // Obfuscates `payload`, writing a fresh salt into the 8 bytes before it.
  void Seal(std::span<std::byte> salt_and_payload) const;

 private:
  std::string key_;
};

class SalamanderPacketConn final : public network::WrapperPacketConn {
 public:
  SalamanderPacketConn(network::PacketConnPtr upstream, std::string password);
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;

 private:
  Salamander salamander_;
};

}  // namespace quorlane::hysteria2
