/*
 * Builds and opens padded frames and decides from the bytes passing by when the padding can stop.
 * The unpadder is a state machine that keeps its place between calls, so a frame may be cut
 * anywhere. The filter is fed through Inspect and asked through CommandFor, whose answer depends
 * on what Inspect has seen so far. Nothing here does I/O or allocates frame buffers: callers
 * supply the memory and the randomness.
 */
#include "core/protocol/vless/wire/vision.h"

#include <algorithm>
#include <cstring>

namespace quorlane::vless {
namespace {

// Neither reader tests the range; callers compare `at` with the size first.
uint8_t VisionByte(std::span<const std::byte> data, size_t at) { return static_cast<uint8_t>(data[at]); }
uint16_t VisionU16(std::span<const std::byte> data, size_t at) {
  return static_cast<uint16_t>(VisionByte(data, at) << 8 | VisionByte(data, at + 1));
}

// The version a ServerHello settles (its supported_versions extension,
// else its legacy version) and its suite; false when `data` does not hold
// a whole ServerHello in its first record.
bool VisionServerHello(std::span<const std::byte> data, uint16_t& version, uint16_t& suite) {
  // The session ID's length is at offset 43: 5 bytes of record header, 4 of handshake header, 2 of
  // version and 32 of random. Hence at least 44 bytes.
  if (data.size() < 44 || VisionByte(data, 0) != 0x16 || VisionByte(data, 1) != 0x03 || VisionByte(data, 5) != 0x02)
    return false;
  size_t end = std::min(data.size(), 5 + static_cast<size_t>(VisionU16(data, 3)));
  version = VisionU16(data, 9);
  size_t at = 43;
  size_t sid = VisionByte(data, at);
  at += 1 + sid;
  // Suite, compression method and extensions length take 5 bytes. After a 32-byte session ID `at`
  // is 76, so the record must reach 81.
  if (at + 5 > end) return false;
  suite = VisionU16(data, at);
  at += 3;
  size_t ext_end = std::min(end, at + 2 + VisionU16(data, at));
  at += 2;
  while (at + 4 <= ext_end) {
    uint16_t type = VisionU16(data, at), length = VisionU16(data, at + 2);
    at += 4;
    if (at + length > ext_end) break;
    // A TLS 1.3 ServerHello keeps an older number in its legacy field and names the chosen version
    // here, so this value wins.
    if (type == 0x002B && length == 2) version = VisionU16(data, at);
    at += length;
  }
  return true;
}

}  // namespace

uint16_t VisionPaddingLength(size_t content, bool long_padding, uint32_t random) {
  // With 300 bytes of content, long padding and random 1234, the padding is 234 + 900 - 300 = 834,
  // which makes 1134 in all.
  size_t padding = (content < 900 && long_padding) ? random % 500 + 900 - content : random % 256;
  size_t room = kVisionBlock - 16 - kVisionFrameHeader;
  // The comparison keeps the subtraction from wrapping. Of the 8171 bytes of room, a content of
  // 8000 leaves 171, which caps the padding.
  room = content >= room ? 0 : room - content;
  return static_cast<uint16_t>(std::min(padding, room));
}

size_t PutVisionFrame(std::byte* out, const Uuid* user, uint8_t command, std::span<const std::byte> content,
                      uint16_t padding) {
  // `out` must have room for the ID if given, 5 header bytes, content and padding. The content
  // length is written as 16 bits.
  std::byte* p = out;
  if (user) {
    std::memcpy(p, user->data(), user->size());
    p += user->size();
  }
  *p++ = static_cast<std::byte>(command);
  *p++ = static_cast<std::byte>(content.size() >> 8);
  *p++ = static_cast<std::byte>(content.size());
  *p++ = static_cast<std::byte>(padding >> 8);
  *p++ = static_cast<std::byte>(padding);
  // The content may already lie in the output buffer, but not where the ID or header goes, since
  // those are written first.
  if (!content.empty()) std::memmove(p, content.data(), content.size());
  p += content.size();
  std::memset(p, 0, padding);
  return static_cast<size_t>(p + padding - out);
}

Result<VisionUnpadder::Opened> VisionUnpadder::Open(std::span<std::byte> data) {
  Opened opened;
  // `in` is where reading stands and `out` where content is gathered. `out` never passes `in`, so
  // the content can be packed in place.
  size_t in = 0, out = 0;
  while (in < data.size()) {
    size_t left = data.size() - in;
    switch (stage_) {
      case Stage::kUser: {
        size_t n = std::min(left, user_.size() - have_);
        // Only the part at hand is compared, so an ID cut into 10 and 6 bytes is checked over two
        // calls.
        if (std::memcmp(data.data() + in, user_.data() + have_, n) != 0) return Error::New("vision: bad user id");
        have_ += n;
        in += n;
        if (have_ == user_.size()) {
          have_ = 0;
          stage_ = Stage::kHeader;
        }
        break;
      }
      case Stage::kHeader: {
        size_t n = std::min(left, kVisionFrameHeader - have_);
        std::memcpy(header_ + have_, data.data() + in, n);
        have_ += n;
        in += n;
        if (have_ == kVisionFrameHeader) {
          have_ = 0;
          command_ = static_cast<uint8_t>(header_[0]);
          content_ = VisionU16(header_, 1);
          padding_ = VisionU16(header_, 3);
          opened.command = command_;
          stage_ = Stage::kContent;
        }
        break;
      }
      case Stage::kContent: {
        size_t n = std::min(left, content_);
        if (n > 0 && out != in) std::memmove(data.data() + out, data.data() + in, n);
        out += n;
        in += n;
        content_ -= n;
        if (content_ == 0) stage_ = Stage::kPadding;
        break;
      }
      case Stage::kPadding: {
        size_t n = std::min(left, padding_);
        in += n;
        padding_ -= n;
        break;
      }
      case Stage::kEnded:
        if (out != in) std::memmove(data.data() + out, data.data() + in, left);
        out += left;
        in += left;
        break;
    }
    // A frame without content or padding left is done: the next header,
    // or the end of the framing.
    if (stage_ == Stage::kContent && content_ == 0) stage_ = Stage::kPadding;
    // Tested after the content stage is settled, so a last frame with neither content nor padding
    // ends the framing even when its header is the final input.
    if (stage_ == Stage::kPadding && padding_ == 0)
      stage_ = command_ == kVisionContinue ? Stage::kHeader : Stage::kEnded;
  }
  opened.content = out;
  opened.ended = stage_ == Stage::kEnded;
  // Calls after the end see no header, so the ending command is reported again from the state.
  if (opened.ended) opened.command = command_;
  return opened;
}

void VisionFilter::Inspect(std::span<const std::byte> data) {
  if (left_ <= 0) return;
  // Every call uses up one of the eight inspections, even one too short to tell anything.
  --left_;
  if (data.size() < 6) return;
  // A ClientHello says nothing yet: the ServerHello settles the session.
  if (VisionByte(data, 0) == 0x16 && VisionByte(data, 1) == 0x03 && VisionByte(data, 5) == 0x01) return;
  uint16_t version = 0, suite = 0;
  if (VisionServerHello(data, version, suite)) {
    tls_ = true;
    tls13_ = version == 0x0304;
    // AES-128-CCM-8's short tag leaves records of another shape.
    direct_ok_ = tls13_ && suite != 0x1305;
  }
}

uint8_t VisionFilter::CommandFor(std::span<const std::byte> data) const {
  bool application = data.size() >= 6 && VisionByte(data, 0) == 0x17 && VisionByte(data, 1) == 0x03 &&
                     VisionByte(data, 2) == 0x03;
  if (tls_ && application) return direct_ok_ ? kVisionDirect : kVisionEnd;
  // Without a ServerHello, padding stops after seven inspections. Once one was seen, it goes on
  // until an application record leaves.
  if (!tls_ && left_ <= 1) return kVisionEnd;
  return kVisionContinue;
}

}  // namespace quorlane::vless
