/*
 * Seals outgoing bytes into length-and-payload chunks and opens incoming ones, keeping no buffer
 * of its own. SealChunks needs a cipher already set up with its salt, while ChunkReader takes the
 * salt from the first bytes it sees. Both ends must seal and open in the same order, because the
 * cipher's nonce counts the pieces.
 */
#include "core/transport/shadowsocks/chunk.h"

#include <algorithm>

#include "core/common/error.h"

namespace quorlane::shadowsocks {
namespace {

ChunkReader::Step Need(size_t n) {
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

}  // namespace

// A 20000-byte input becomes chunks of 16383 and 3617 bytes; empty input writes nothing.
void SealChunks(AeadCipher& cipher, std::span<const std::byte> in, std::byte* out) {
  while (!in.empty()) {
    size_t n = std::min(in.size(), kMaxChunkPayload);
    std::byte length[2] = {static_cast<std::byte>(n >> 8), static_cast<std::byte>(n & 0xFF)};
    cipher.Seal(length, 2, out);
    cipher.Seal(in.data(), n, out + kLengthChunkSize);
    out += n + kChunkOverhead;
    in = in.subspan(n);
  }
}

Result<ChunkReader::Step> ChunkReader::Next(std::span<std::byte> data) {
  if (!keyed_) {
    size_t salt = method_->SaltSize();
    if (data.size() < salt) return Need(salt);
    cipher_.Init(*method_, data.first(salt), false);
    keyed_ = true;
    return Took(salt);
  }
  if (payload_length_ == 0) {
    if (data.size() < kLengthChunkSize) return Need(kLengthChunkSize);
    std::byte length[2];
    if (!cipher_.Open(data.data(), kLengthChunkSize, length)) return Error::New("bad length chunk");
    payload_length_ = static_cast<size_t>(length[0]) << 8 | static_cast<size_t>(length[1]);
    if (payload_length_ == 0 || payload_length_ > kMaxChunkPayload)
      return Error::New("bad chunk length: " + std::to_string(payload_length_));
    return Took(kLengthChunkSize);
  }
  // The length is kept while the payload is incomplete: opening its chunk again would use a later
  // nonce and fail.
  size_t sealed = payload_length_ + kTagSize;
  if (data.size() < sealed) return Need(sealed);
  if (!cipher_.Open(data.data(), sealed, data.data())) return Error::New("bad payload chunk");
  auto payload = data.first(payload_length_);
  payload_length_ = 0;
  return Took(sealed, payload);
}

}  // namespace quorlane::shadowsocks
