// SOCKS4, SOCKS4a and SOCKS5 wire constants (RFC 1928, RFC 1929 and the
// SOCKS4/4a protocol notes); the SOCKS5 address form is in
// common/socks/address.h.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/common/socks/address.h"

namespace quorlane::socks {

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandBind = 2;
inline constexpr uint8_t kCommandUDPAssociate = 3;

inline constexpr uint8_t kReply4Granted = 90;
inline constexpr uint8_t kReply4Rejected = 91;

inline constexpr uint8_t kMethodNoAuth = 0;
inline constexpr uint8_t kMethodPassword = 2;
inline constexpr uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr uint8_t kPasswordVersion = 1;

inline constexpr uint8_t kReplySucceeded = 0;
inline constexpr uint8_t kReplyGeneralFailure = 1;
inline constexpr uint8_t kReplyNotAllowed = 2;
inline constexpr uint8_t kReplyNetworkUnreachable = 3;
inline constexpr uint8_t kReplyHostUnreachable = 4;
inline constexpr uint8_t kReplyConnectionRefused = 5;
inline constexpr uint8_t kReplyCommandNotSupported = 7;

// The SOCKS5 reply code for a failed outbound connection.
uint8_t ReplyCodeFor(const Error& err);

}  // namespace quorlane::socks
