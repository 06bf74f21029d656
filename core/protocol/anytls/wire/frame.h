// The AnyTLS wire format as pure functions over bytes: the client's
// authentication, the session frame header, the key=value settings texts
// and the padding scheme that shapes the first writes of a session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/result.h"

namespace quorlane::anytls {

// Frame commands.
inline constexpr uint8_t kCmdWaste = 0;
inline constexpr uint8_t kCmdSyn = 1;
inline constexpr uint8_t kCmdPsh = 2;
inline constexpr uint8_t kCmdFin = 3;
inline constexpr uint8_t kCmdSettings = 4;
inline constexpr uint8_t kCmdAlert = 5;
inline constexpr uint8_t kCmdUpdatePaddingScheme = 6;
inline constexpr uint8_t kCmdSynAck = 7;
inline constexpr uint8_t kCmdHeartRequest = 8;
inline constexpr uint8_t kCmdHeartResponse = 9;
inline constexpr uint8_t kCmdServerSettings = 10;

// The protocol version both ends of ours speak.
inline constexpr int kProtocolVersion = 2;

// command, stream ID (32 bits), data length (16 bits), big endian.
inline constexpr size_t kHeaderLength = 7;
inline constexpr size_t kMaxFrameData = 0xFFFF;
struct FrameHeader {
  uint8_t command = 0;
  uint32_t stream = 0;
  uint16_t length = 0;
};
// The header at the front of `data`: its length, or 0 when `data` is shorter.
size_t ParseHeader(std::span<const std::byte> data, FrameHeader& out);
void PutHeader(std::span<std::byte, kHeaderLength> out, const FrameHeader& header);

// Authentication: SHA-256 of the password, a 16-bit padding length, padding.
inline constexpr size_t kPasswordHashLength = 32;
inline constexpr size_t kAuthHeaderLength = kPasswordHashLength + 2;
using PasswordHash = std::array<std::byte, kPasswordHashLength>;
PasswordHash HashPassword(std::string_view password);

// Settings texts: "key=value" lines joined by line feeds; lines without
// "=" are ignored.
using Settings = std::vector<std::pair<std::string, std::string>>;
Settings ParseSettings(std::string_view text);
std::string FormatSettings(const Settings& settings);
// The value of the first line with `key`, or nothing.
const std::string* FindSetting(const Settings& settings, std::string_view key);

// The scheme of the default padding, as a client starts with it.
std::string_view DefaultPaddingSchemeText();

// A padding scheme: how many writes of a session are shaped ("stop") and,
// per write, the record sizes it is cut into, with check points where the
// padding ends when no payload is left.
class PaddingScheme {
 public:
  static constexpr int kCheck = -1;
  // Refused with "incorrect padding scheme format" without a valid "stop".
  static Result<std::shared_ptr<const PaddingScheme>> Parse(std::string_view text);
  static const std::shared_ptr<const PaddingScheme>& Default();

  const std::string& Text() const { return text_; }
  // Lower-case hex MD5 of the text, as the client reports it.
  const std::string& Md5() const { return md5_; }
  uint32_t Stop() const { return stop_; }
  // Fills `out` with the record sizes of write `packet`, drawn now, and
  // kCheck at the check points; empty when the scheme shapes no such write.
  void Sizes(uint32_t packet, std::vector<int>& out) const;

 private:
  struct Range {
    int low = 0;
    int high = 0;  // both kCheck at a check point
  };
  std::string text_;
  std::string md5_;
  uint32_t stop_ = 0;
  std::vector<std::vector<Range>> packets_;  // indexed by write, below stop
};
using PaddingSchemePtr = std::shared_ptr<const PaddingScheme>;

}  // namespace quorlane::anytls
