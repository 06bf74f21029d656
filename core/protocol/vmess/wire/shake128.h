// SHAKE128 with a squeeze that can be continued: the chunk stream draws
// two bytes per chunk for its length mask and padding for as long as the
// connection lives, which a one-shot XOF cannot give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlane::vmess {

class Shake128 {
 public:
  Shake128() = default;
  // Absorbs `seed` whole and readies the squeeze.
  explicit Shake128(std::span<const std::byte> seed) { Reset(seed); }
  void Reset(std::span<const std::byte> seed);
  // Writes the next bytes of the output stream.
  void Squeeze(std::span<std::byte> out);
  // The next two output bytes as a big-endian number.
  uint16_t NextUint16();

 private:
  static constexpr size_t kRate = 168;
  void Permute();
  std::array<uint64_t, 25> state_{};
  std::array<std::byte, kRate> block_{};
  size_t offset_ = kRate;  // read position in block_
};

}  // namespace quorlane::vmess
