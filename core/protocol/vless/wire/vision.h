// The framing of the "xtls-rprx-vision" flow without I/O. While a
// connection carries the handshake of an inner TLS session, each write is
// sent as padded frames: the user ID in front of the first one, then a
// command, the content length and the padding length (big-endian 16 bits
// each), the content and the padding. The command says what follows the
// frame: more frames, the plain stream, or (once the inner session is TLS
// 1.3 and its first application record leaves) the raw socket beneath the
// outer TLS. The filter watches both directions to tell which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/result.h"
#include "core/protocol/vless/wire/codec.h"

namespace quorlane::vless {

inline constexpr uint8_t kVisionContinue = 0;
inline constexpr uint8_t kVisionEnd = 1;
inline constexpr uint8_t kVisionDirect = 2;

inline constexpr size_t kVisionFrameHeader = 5;
// A frame's content and padding stay within one 8 KiB block with the
// user ID and the header.
inline constexpr size_t kVisionBlock = 8192;
inline constexpr size_t kVisionMaxContent = kVisionBlock - 16 - kVisionFrameHeader;

// The padding of a frame with `content` bytes: handshake messages under
// 900 bytes are padded up to 900 + (random % 500), anything else gets
// random % 256; never past the block. `random` is the caller's randomness.
uint16_t VisionPaddingLength(size_t content, bool long_padding, uint32_t random);
// Writes one frame at `out` (user ID when `user` is given, header, content,
// `padding` zero bytes); returns its length.
size_t PutVisionFrame(std::byte* out, const Uuid* user, uint8_t command, std::span<const std::byte> content,
                      uint16_t padding);

// Opens the frames of one direction in the caller's buffer.
class VisionUnpadder {
 public:
  explicit VisionUnpadder(const Uuid& user) : user_(user) {}
  struct Opened {
    size_t content = 0;  // content bytes now at the front of the buffer
    // A frame ended with "end" or "direct": what follows it is not framed.
    bool ended = false;
    uint8_t command = kVisionContinue;
  };
  // Moves the content of the frames in `data` to its front, keeping the
  // state of a frame cut at the end. Once a frame has ended the framing,
  // the rest of `data` is content too. "vision: bad user id" when the
  // first frame does not start with the user's ID.
  Result<Opened> Open(std::span<std::byte> data);
  bool Ended() const { return stage_ == Stage::kEnded; }

 private:
  enum class Stage { kUser, kHeader, kContent, kPadding, kEnded };
  Uuid user_;
  Stage stage_ = Stage::kUser;
  size_t have_ = 0;  // bytes of the ID or header collected so far
  std::byte header_[kVisionFrameHeader]{};
  uint8_t command_ = kVisionContinue;
  size_t content_ = 0, padding_ = 0;
};

// What a connection learns of the inner TLS session from both directions.
class VisionFilter {
 public:
  // Looks at the next bytes of either direction while filtering.
  void Inspect(std::span<const std::byte> data);
  // The command of a write of `data` while padding: "direct" for the
  // first application record of a TLS 1.3 session, "end" for one of an
  // older session or once the filter has seen enough without TLS,
  // "continue" otherwise.
  uint8_t CommandFor(std::span<const std::byte> data) const;
  bool Filtering() const { return left_ > 0; }
  bool IsTLS() const { return tls_; }
  bool IsTLS13() const { return tls13_; }

 private:
  int left_ = 8;  // packets still inspected
  bool tls_ = false;  // a ServerHello of TLS 1.2 or later was seen
  bool tls13_ = false;
  bool direct_ok_ = false;  // TLS 1.3 with a suite other than AES-128-CCM-8
};

}  // namespace quorlane::vless
