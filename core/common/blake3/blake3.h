// BLAKE3: the hash, its keyed mode and its key derivation, with output of
// any length. A portable one-block-at-a-time implementation: the callers
// hash keys and salts, not bulk data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorlane::blake3 {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kOutSize = 32;

class Hasher {
 public:
  // The plain hash.
  Hasher();
  // The keyed hash.
  static Hasher Keyed(std::span<const std::byte, kKeySize> key);
  // The key derivation of one context string; the key material is then
  // what Update takes.
  static Hasher DeriveKey(std::string_view context);

  void Update(std::span<const std::byte> input);
  // Fills `out` (any length) from the input so far; the hasher stays usable.
  void Finalize(std::span<std::byte> out) const;

 private:
  struct ChunkState {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<std::byte, 64> block{};
    size_t block_len = 0;
    size_t blocks_compressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return blocks_compressed * 64 + block_len; }
  };
  struct Output {
    std::array<uint32_t, 8> cv;
    std::array<uint32_t, 16> block;
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;
  };

  Hasher(const std::array<uint32_t, 8>& key, uint32_t flags);
  static ChunkState NewChunk(const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t flags);
  static void UpdateChunk(ChunkState& chunk, std::span<const std::byte> input);
  static Output ChunkOutput(const ChunkState& chunk);
  Output ParentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) const;
  static std::array<uint32_t, 8> ChainingValue(const Output& output);
  void PushChunkValue(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  ChunkState chunk_;
  // One chaining value per level of the tree still open (at most 54).
  std::vector<std::array<uint32_t, 8>> stack_;
};

// One-shot forms.
std::array<std::byte, kOutSize> Hash(std::span<const std::byte> input);
void DeriveKey(std::string_view context, std::span<const std::byte> material, std::span<std::byte> out);

}  // namespace quorlane::blake3
