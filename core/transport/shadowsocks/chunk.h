// The AEAD stream framing without I/O: a salt, then chunks of a sealed
// two-byte length and a sealed payload of at most 0x3FFF bytes.
#pragma once

#include <span>

#include "core/transport/shadowsocks/method.h"

namespace quorlane::shadowsocks {

// The bytes SealChunks writes for `n` payload bytes.
inline size_t SealedSize(size_t n) {
  size_t chunks = (n + kMaxChunkPayload - 1) / kMaxChunkPayload;
  return n + chunks * kChunkOverhead;
}
// Seals `in` as chunks into `out` (SealedSize(in.size()) bytes).
void SealChunks(AeadCipher& cipher, std::span<const std::byte> in, std::byte* out);

// Reads the incoming direction in place: the caller hands it the bytes it
// holds and it opens what they complete.
class ChunkReader {
 public:
  explicit ChunkReader(MethodPtr method) : method_(std::move(method)) {}

  struct Step {
    size_t consumed = 0;             // bytes of the input used up
    std::span<std::byte> payload;    // opened payload, inside the input
    size_t need = 0;                 // when nothing was consumed: bytes to hold first
  };
  // One step over `data`: takes the salt, a length chunk or a payload chunk
  // when `data` holds all of it, else says how many bytes it needs. Fails
  // on a chunk that does not open or a length over 0x3FFF.
  Result<Step> Next(std::span<std::byte> data);

 private:
  MethodPtr method_;
  AeadCipher cipher_;
  bool keyed_ = false;
  size_t payload_length_ = 0;  // 0: a length chunk comes next
};

}  // namespace quorlane::shadowsocks
