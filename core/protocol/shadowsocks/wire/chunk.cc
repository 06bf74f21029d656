/*
 * Seals outgoing payload into length and payload chunks, and opens incoming ones with a state
 * machine. `ChunkReader` goes from the salt, which keys its cipher, through the optional header to
 * alternating lengths and payloads; a step either takes one whole piece or asks for more bytes and
 * changes nothing. Both directions must handle the pieces strictly in stream order, as the
 * cipher's nonce advances with each one.
 */
#include "core/protocol/shadowsocks/wire/chunk.h"

#include <algorithm>

#include "core/common/error.h"

namespace quorlane::shadowsocks {
namespace {

ChunkReader::Step NeedBytes(size_t n) {
  ChunkReader::Step step;
  step.need = n;
  return step;
}

ChunkReader::Step Took(size_t n, std::span<std::byte> payload = {}) {
  ChunkReader::Step step;
  step.consumed = n;
  step.payload = payload;
  return step;
}

// The sealed length field of a chunk of `n` payload bytes, at `out`.
void SealLength(AeadCipher& cipher, size_t n, std::byte* out) {
  std::byte length[2] = {static_cast<std::byte>(n >> 8), static_cast<std::byte>(n & 0xFF)};
  cipher.Seal(length, 2, out);
}

}  // namespace

void SealChunks(AeadCipher& cipher, std::span<const std::byte> in, std::byte* out) {
  while (!in.empty()) {
    size_t n = std::min(in.size(), kSealChunkPayload);
    SealLength(cipher, n, out);
    cipher.Seal(in.data(), n, out + kLengthChunkSize);
    // Sealed chunks lie back to back: 20000 input bytes make one of 16256 and one of 3744, each
    // longer by `kChunkOverhead`.
    out += n + kChunkOverhead;
    in = in.subspan(n);
  }
}

void SealChunkInPlace(AeadCipher& cipher, std::byte* chunk, size_t n) {
  SealLength(cipher, n, chunk);
  cipher.Seal(chunk + kLengthChunkSize, n, chunk + kLengthChunkSize);
}

size_t ChunkReader::Need() const {
  switch (stage_) {
    case Stage::kSalt:
      return method_->SaltSize();
    case Stage::kHeader:
      return header_size_ + kTagSize;
    case Stage::kLength:
      return kLengthChunkSize;
    case Stage::kPayload:
      break;
  }
  // Holds for an announced length of 0 too, where the chunk is a tag alone.
  return payload_length_ + kTagSize;
}

Result<ChunkReader::Step> ChunkReader::Next(std::span<std::byte> data, std::span<std::byte> into) {
  switch (stage_) {
    case Stage::kSalt: {
      size_t salt = method_->SaltSize();
      if (data.size() < salt) return NeedBytes(salt);
      cipher_.Init(*method_, data.first(salt), false);
      stage_ = header_size_ ? Stage::kHeader : Stage::kLength;
      auto step = Took(salt);
      step.salt = data.first(salt);
      return step;
    }
    case Stage::kHeader: {
      size_t sealed = header_size_ + kTagSize;
      if (data.size() < sealed) return NeedBytes(sealed);
      // Opened over its own sealed bytes, so the header and the length at its end are readable
      // only once this succeeds.
      if (!cipher_.Open(data.data(), sealed, data.data())) return Error::New("bad header");
      auto header = data.first(header_size_);
      // Big-endian: bytes 0x01 0x02 mean 258. Zero is accepted here, unlike in a length chunk,
      // because a 2022 response without data still has a payload chunk after its header.
      payload_length_ = static_cast<size_t>(header[header_size_ - 2]) << 8 | static_cast<size_t>(header.back());
      stage_ = Stage::kPayload;
      auto step = Took(sealed);
      step.header = header;
      return step;
    }
    case Stage::kLength: {
      if (data.size() < kLengthChunkSize) return NeedBytes(kLengthChunkSize);
      std::byte length[2];
      if (!cipher_.Open(data.data(), kLengthChunkSize, length)) return Error::New("bad length chunk");
      payload_length_ = static_cast<size_t>(length[0]) << 8 | static_cast<size_t>(length[1]);
      if (payload_length_ == 0 || payload_length_ > method_->MaxChunk())
        return Error::New("bad chunk length: " + std::to_string(payload_length_));
      stage_ = Stage::kPayload;
      return Took(kLengthChunkSize);
    }
    case Stage::kPayload:
      break;
  }
  size_t sealed = payload_length_ + kTagSize;
  if (data.size() < sealed) return NeedBytes(sealed);
  // Opening straight into `into` saves the caller a copy; `consumed` counts bytes of `data` either
  // way.
  bool direct = payload_length_ > 0 && into.size() >= payload_length_;
  auto payload = direct ? into.first(payload_length_) : data.first(payload_length_);
  if (!cipher_.Open(data.data(), sealed, payload.data())) return Error::New("bad payload chunk");
  stage_ = Stage::kLength;
  return Took(sealed, payload);
}

}  // namespace quorlane::shadowsocks
