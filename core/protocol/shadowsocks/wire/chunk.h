// The AEAD stream framing without I/O: a salt, then chunks of a sealed
// two-byte length and a sealed payload of at most 0x3FFF bytes (0xFFFF in
// the 2022 edition, whose streams start with a sealed fixed-size header
// that ends in the length of the payload chunk right after it).
#pragma once

#include <span>

#include "core/protocol/shadowsocks/wire/method.h"

namespace quorlane::shadowsocks {

// The payload of the chunks this side seals: the largest multiple of 128
// bytes below the limit. OpenSSL's ChaCha20-Poly1305 seals and opens such
// lengths about a third faster than 0x3FFF bytes; AES-GCM runs alike on
// both. Readers take any length up to the limit.
inline constexpr size_t kSealChunkPayload = 16256;
static_assert(kSealChunkPayload <= kMaxChunkPayload && kSealChunkPayload % 128 == 0);

// The bytes SealChunks writes for `n` payload bytes.
inline size_t SealedSize(size_t n) {
  size_t chunks = (n + kSealChunkPayload - 1) / kSealChunkPayload;
  return n + chunks * kChunkOverhead;
}
// Seals `in` as chunks into `out` (SealedSize(in.size()) bytes).
void SealChunks(AeadCipher& cipher, std::span<const std::byte> in, std::byte* out);
// Seals one chunk whose `n` payload bytes (at most kMaxChunkPayload) lie
// at `chunk + kLengthChunkSize`: the sealed length goes in front of them,
// the tag after them.
void SealChunkInPlace(AeadCipher& cipher, std::byte* chunk, size_t n);

// Reads the incoming direction in place: the caller hands it the bytes it
// holds and it opens what they complete.
class ChunkReader {
 public:
  // `header`: the plain size of the sealed header after the salt, or 0.
  explicit ChunkReader(MethodPtr method, size_t header = 0) : method_(std::move(method)), header_size_(header) {}

  struct Step {
    size_t consumed = 0;           // bytes of the input used up
    std::span<std::byte> payload;  // opened payload, inside the input
    std::span<std::byte> header;   // the opened header, inside the input
    std::span<std::byte> salt;     // the salt, inside the input
    size_t need = 0;               // when nothing was consumed: bytes to hold first
  };
  // One step over `data`: takes the salt, the header, a length chunk or a
  // payload chunk when `data` holds all of it, else says how many bytes it
  // needs. A payload that fits `into` is opened there, any other in place.
  // Fails on a chunk that does not open or a length over the method's
  // maximum.
  Result<Step> Next(std::span<std::byte> data, std::span<std::byte> into = {});
  // The bytes the next step takes whole (salt, header, length chunk or
  // payload chunk), and the payload it opens (0 unless it is a payload
  // chunk): a caller holding fewer bytes keeps them for the next input.
  size_t Need() const;
  size_t NextPayload() const { return stage_ == Stage::kPayload ? payload_length_ : 0; }

 private:
  enum class Stage { kSalt, kHeader, kLength, kPayload };
  MethodPtr method_;
  size_t header_size_;
  AeadCipher cipher_;
  Stage stage_ = Stage::kSalt;
  size_t payload_length_ = 0;
};

}  // namespace quorlane::shadowsocks
