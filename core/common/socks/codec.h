// The SOCKS4, SOCKS4a and SOCKS5 server's messages as pure functions over
// bytes. A parser reads one message at the front of `data` and returns the
// bytes it took, 0 when `data` ends before the message does (read more and
// call again), or the error of a malformed message. Views in a parsed
// message point into `data`. Encoders write into `out` and return the
// length written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"
#include "core/common/socks/protocol.h"

namespace quorlane::socks {

// The longest reply either version writes.
inline constexpr size_t kMaxReplyLength = 3 + kMaxAddressLength;
// The longest SOCKS4a request: head, user ID and name, each NUL-ended.
inline constexpr size_t kMaxRequest4Length = 8 + 256 + 256;

// Version 5, the method count and the methods offered.
struct Greeting5 {
  bool no_auth = false;
  bool password = false;
};
Result<size_t> ParseGreeting5(std::span<const std::byte> data, Greeting5& out);

// The username/password sub-negotiation (RFC 1929).
struct PasswordRequest {
  std::string_view user;
  std::string_view password;
};
Result<size_t> ParsePasswordRequest(std::span<const std::byte> data, PasswordRequest& out);

struct Request5 {
  uint8_t command = 0;
  network::Socksaddr destination;
};
Result<size_t> ParseRequest5(std::span<const std::byte> data, Request5& out);

// A SOCKS4 request; 0.0.0.x with x other than 0 announces a SOCKS4a name
// after the user ID, which becomes the destination.
struct Request4 {
  uint8_t command = 0;
  network::Socksaddr destination;
  std::string_view user;
};
Result<size_t> ParseRequest4(std::span<const std::byte> data, Request4& out);

size_t PutMethodChoice(std::span<std::byte, 2> out, uint8_t method);
size_t PutPasswordStatus(std::span<std::byte, 2> out, bool ok);
// A SOCKS5 reply with the bound address (its SOCKS5 form must exist).
size_t PutReply5(std::span<std::byte, kMaxReplyLength> out, uint8_t code, const network::Socksaddr& bound);
// A SOCKS4 reply: granted or rejected, with the bound IPv4 address if any.
size_t PutReply4(std::span<std::byte, kMaxReplyLength> out, bool granted, const network::Socksaddr& bound);

}  // namespace quorlane::socks
