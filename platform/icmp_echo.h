// ICMP echo from a given IPv4 source, the stand-in for the ICMP functions of
// the IP Helper library: an unprivileged ICMP datagram socket where the
// system allows one, else a raw ICMP socket; bound to the source address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/common/result.h"

namespace corvane::platform {

using IPv4Bytes = std::array<uint8_t, 4>;

struct EchoReply {
  IPv4Bytes address{};  // who answered
  uint32_t status = 0;  // 0: an echo reply
};

// Sends one echo request with `payload` and waits up to `timeout` for its
// reply; no reply in time fails with "timed out".
quorlane::Result<EchoReply> SendEcho(const IPv4Bytes& source, const IPv4Bytes& destination,
                                     std::string_view payload, std::chrono::milliseconds timeout);

}  // namespace corvane::platform
