// The VMess chunk stream of one direction: each chunk is a length field
// (plain, masked by the SHAKE128 stream of the body IV, or sealed with
// authenticated length), the sealed payload, and with global padding a
// run of random bytes whose length the mask stream also gives. The legacy
// AES-128-CFB payload is an FNV-1a checksum and the payload, with the
// length field, all inside one CFB stream per direction. Sealing
// and opening run in the caller's buffer, with one cipher context per
// direction set up at the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/common/result.h"
#include "core/protocol/vmess/wire/cipher.h"
#include "core/protocol/vmess/wire/header.h"
#include "core/protocol/vmess/wire/shake128.h"

namespace quorlane::vmess {

// The longest payload one chunk carries: sealed and padded it stays
// within the 16 KiB a peer reads per chunk.
inline constexpr size_t kMaxChunkPayload = 16 * 1024 - 128;
inline constexpr size_t kMaxPadding = 63;
// Room a caller leaves around a payload for any chunk form.
inline constexpr size_t kMaxChunkPrefix = kSealedLengthSize;
inline constexpr size_t kMaxChunkSuffix = kTagSize + kMaxPadding;

// A stream carries many chunks; a packet flow one datagram per chunk.
enum class Transfer { kStream, kPacket };

struct ChunkParams {
  uint8_t security = kSecurityAes128Gcm;
  uint8_t options = kOptionChunkStream;
  Key16 key{};
  Key16 iv{};
  Transfer transfer = Transfer::kStream;
  // Legacy payload behind the legacy response header, which begins the
  // same CFB stream: the header's plain bytes, so both ends' streams go
  // on from the state the header left.
  std::optional<std::array<std::byte, 4>> cfb_header;
};
// The request direction's parameters of a header, and the response's.
ChunkParams RequestChunkParams(const RequestHeader& header, Transfer transfer);
ChunkParams ResponseChunkParams(const RequestHeader& header, bool aead, Transfer transfer);

// What both directions share: the cipher, the length form and the mask.
class ChunkCodec {
 public:
  // "unsupported security: N" for a security without a chunk form here
  // (an unknown one, or the legacy payload without chunks).
  static Result<ChunkCodec> New(const ChunkParams& params, bool seal);
  ChunkCodec(ChunkCodec&&) = default;
  ChunkCodec& operator=(ChunkCodec&&) = default;

  // No chunks at all: the payload is the raw stream.
  bool Raw() const { return raw_; }
  size_t SizeField() const { return size_field_; }
  // Where a chunk's payload starts: behind the length field, and behind
  // the checksum of the legacy payload.
  size_t PayloadOffset() const { return size_field_ + (cfb_ ? kChecksumSize : 0); }
  size_t Overhead() const { return overhead_; }

 protected:
  ChunkCodec() = default;
  bool raw_ = false;
  bool padding_ = false;
  bool masking_ = false;
  size_t size_field_ = 2;
  size_t overhead_ = 0;
  static constexpr size_t kChecksumSize = 4;
  std::optional<Aead> aead_;
  std::optional<CfbStream> cfb_;
  std::optional<Aead> length_aead_;
  std::array<std::byte, 12> nonce_{};
  std::array<std::byte, 12> length_nonce_{};
  uint16_t count_ = 0;
  uint16_t length_count_ = 0;
  Shake128 mask_;
  void NextNonce(std::array<std::byte, 12>& nonce, uint16_t& count);
};

class ChunkSealer : public ChunkCodec {
 public:
  static Result<ChunkSealer> New(const ChunkParams& params);
  // The chunk's payload sits at buf[PayloadOffset(), PayloadOffset() + n) with
  // kMaxChunkSuffix bytes free behind it (n <= kMaxChunkPayload); the
  // whole chunk is sealed where it lies and its length returned. An empty
  // payload is the end of the stream. Raw streams return n unchanged.
  size_t Seal(std::span<std::byte> buf, size_t n) { return SealFrom(buf.data() + PayloadOffset(), buf, n); }
  // The same with the payload taken from `payload`, which is where Seal
  // expects it or lies outside `buf`.
  size_t SealFrom(const std::byte* payload, std::span<std::byte> buf, size_t n);

 private:
  explicit ChunkSealer(ChunkCodec codec) : ChunkCodec(std::move(codec)) {}
};

class ChunkOpener : public ChunkCodec {
 public:
  static Result<ChunkOpener> New(const ChunkParams& params);
  // Reads a length field of SizeField() bytes: how many bytes follow it.
  Result<size_t> OpenSize(std::span<std::byte> field);
  // Opens the bytes that followed, in place: the payload (empty: the end
  // of the stream).
  Result<std::span<std::byte>> OpenBody(std::span<std::byte> body);
  // The payload length of a chunk whose length field gave `body` bytes.
  size_t PayloadSize(size_t body) const { return body - padding_length_ - overhead_; }
  // Opens the body into `out`, which holds PayloadSize(body.size()) bytes
  // and lies outside `body` (which may change): the payload there.
  Result<std::span<std::byte>> OpenBodyInto(std::span<std::byte> body, std::byte* out);

 private:
  explicit ChunkOpener(ChunkCodec codec) : ChunkCodec(std::move(codec)) {}
  size_t padding_length_ = 0;
};

}  // namespace quorlane::vmess
