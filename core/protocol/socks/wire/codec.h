// The SOCKS4, SOCKS4a and SOCKS5 messages of both sides as pure functions
// over bytes. A parser reads one message at the front of `data` and returns the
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
#include "core/protocol/socks/wire/protocol.h"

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

// The client's side.

// The longest username/password request: version, two lengths, two fields.
inline constexpr size_t kMaxPasswordRequestLength = 3 + 255 + 255;

// A greeting that offers one method: username/password or none.
size_t PutGreeting5(std::span<std::byte, 3> out, bool password);
// 0 when the user name or the password is longer than 255 bytes.
size_t PutPasswordRequest(std::span<std::byte, kMaxPasswordRequestLength> out, std::string_view user,
                          std::string_view password);
// 0 when the destination has no SOCKS5 form (a name over 255 bytes).
size_t PutRequest5(std::span<std::byte, kMaxReplyLength> out, uint8_t command, const network::Socksaddr& destination);
// A CONNECT request; a name is sent the SOCKS4a way. 0 when the request
// cannot carry the destination (an IPv6 address) or a field is over 255
// bytes.
size_t PutRequest4(std::span<std::byte, kMaxRequest4Length> out, const network::Socksaddr& destination,
                   std::string_view user);

// The server's choice of method.
Result<size_t> ParseMethodChoice(std::span<const std::byte> data, uint8_t& method);
// The status of a username/password request.
Result<size_t> ParsePasswordStatus(std::span<const std::byte> data, bool& ok);

// A reply of either version: its code and the bound address.
struct Reply {
  uint8_t code = 0;
  network::Socksaddr bound;
};
Result<size_t> ParseReply5(std::span<const std::byte> data, Reply& out);
Result<size_t> ParseReply4(std::span<const std::byte> data, Reply& out);

}  // namespace quorlane::socks
