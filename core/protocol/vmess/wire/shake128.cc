/*
 * Implements the Keccak-f[1600] permutation and the SHAKE128 sponge around it. Reset absorbs a
 * seed into the 25-lane state in 168-byte blocks and pads the tail, but leaves the permutation
 * after the last block to Squeeze. Squeeze permutes whenever the current output block is used up,
 * so successive reads of any size continue one byte stream. NextUint16 draws from that same
 * stream, so it moves the position for later reads.
 */
#include "core/protocol/vmess/wire/shake128.h"

#include <cstring>

namespace quorlane::vmess {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRotations[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43,
                                25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// Zero is split off because shifting a 64-bit value by 64 is undefined, and the first lane has
// rotation 0.
inline uint64_t Rotl(uint64_t v, int n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

inline uint64_t LoadLe(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

void Shake128::Permute() {
  auto& a = state_;
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi: lane (x, y) moves to (y, 2x + 3y).
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRotations[x + 5 * y]);
    // Each row is read from b, so writing a in place cannot disturb lanes still to be combined.
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    a[0] ^= rc;
  }
}

void Shake128::Reset(std::span<const std::byte> seed) {
  state_.fill(0);
  std::array<std::byte, kRate> pad{};
  while (seed.size() >= kRate) {
    for (size_t i = 0; i < kRate / 8; ++i) state_[i] ^= LoadLe(seed.data() + 8 * i);
    Permute();
    seed = seed.subspan(kRate);
  }
  // The tail is shorter than a block, so the 0x1F byte fits; a 168-byte seed leaves no tail and
  // gets a block of padding alone.
  std::memcpy(pad.data(), seed.data(), seed.size());
  pad[seed.size()] ^= std::byte{0x1F};  // SHAKE domain bits and the first pad bit
  // With a 167-byte tail both marks share this byte, and XOR keeps them both: 0x1F ^ 0x80 = 0x9F.
  pad[kRate - 1] ^= std::byte{0x80};
  for (size_t i = 0; i < kRate / 8; ++i) state_[i] ^= LoadLe(pad.data() + 8 * i);
  offset_ = kRate;
}

void Shake128::Squeeze(std::span<std::byte> out) {
  while (!out.empty()) {
    if (offset_ == kRate) {
      Permute();
      for (size_t i = 0; i < kRate / 8; ++i)
        for (int j = 0; j < 8; ++j) block_[8 * i + j] = static_cast<std::byte>(state_[i] >> (8 * j));
      offset_ = 0;
    }
    // With offset_ at 160, a 20-byte request takes 8 bytes here, then 12 from a new block, leaving
    // offset_ at 12.
    size_t n = std::min(out.size(), kRate - offset_);
    std::memcpy(out.data(), block_.data() + offset_, n);
    offset_ += n;
    out = out.subspan(n);
  }
}

uint16_t Shake128::NextUint16() {
  std::byte two[2];
  Squeeze(two);
  return static_cast<uint16_t>(static_cast<uint8_t>(two[0]) << 8 | static_cast<uint8_t>(two[1]));
}

}  // namespace quorlane::vmess
