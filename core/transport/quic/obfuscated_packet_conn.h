// Obfuscation beneath QUIC: every packet travels behind a fresh random
// salt, XORed with a key derived from a password and that salt, so no byte
// on the wire looks like QUIC. The packet connection wrapper turns each
// datagram in place; a datagram too short to hold a salt and a byte is
// dropped.
#pragma once

#include <memory>

#include "core/common/network/conn.h"

namespace quorlane::quic {

class PacketObfuscator {
 public:
  virtual ~PacketObfuscator() = default;
  virtual size_t SaltSize() const = 0;
  // `packet` begins with the salt; XORs what follows it with the salted
  // key. The same call turns an obfuscated packet back.
  virtual void Apply(std::span<std::byte> packet) const = 0;
  // Obfuscates the payload after the salt, writing a fresh salt first.
  void Seal(std::span<std::byte> salt_and_payload) const;
};

class ObfuscatedPacketConn final : public network::WrapperPacketConn {
 public:
  ObfuscatedPacketConn(network::PacketConnPtr upstream, std::shared_ptr<const PacketObfuscator> obfuscator);
  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;

 private:
  std::shared_ptr<const PacketObfuscator> obfuscator_;
  size_t salt_;
};

}  // namespace quorlane::quic
