// ICMP echo from a given IPv4 source, the stand-in for the ICMP functions of
// the IP Helper library: an unprivileged ICMP datagram socket where the
// system allows one, else a raw ICMP socket; bound to the source address.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/result.h"

namespace corvane::platform {

using IPv4Bytes = std::array<uint8_t, 4>;

struct EchoReply {
  IPv4Bytes address{};  // who answered
  uint32_t status = 0;  // 0: an echo reply
};

// Whether a received datagram is the echo reply to `sequence`. A raw
// socket's datagram starts with the IP header and must carry `id` too (a
// datagram socket's kernel has matched the identifier already).
bool IsEchoReply(std::span<const uint8_t> datagram, bool raw, uint16_t id, uint16_t sequence);

// The most an IPv4 echo request carries: 65535 less the IP and ICMP headers.
inline constexpr size_t kMaxEchoPayload = 65535 - 20 - 8;

// Sends one echo request with `payload` and waits up to `timeout` for its
// reply; no reply in time fails with "timed out". A payload over
// kMaxEchoPayload fails before anything is sent.
quorlane::Result<EchoReply> SendEcho(const IPv4Bytes& source, const IPv4Bytes& destination,
                                     std::string_view payload, std::chrono::milliseconds timeout);

}  // namespace corvane::platform
