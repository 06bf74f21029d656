// The SNTP client's packets: the 48-byte request and the checks a server's
// reply must pass before its timestamps are believed, and the clock offset
// and round-trip delay that the four timestamps of one exchange give.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/result.h"

namespace quorlane::ntp {

inline constexpr size_t kPacketSize = 48;
inline constexpr uint16_t kDefaultPort = 123;

using Clock = std::chrono::system_clock;

// A 64-bit NTP timestamp: seconds since 1900 in the high half, the
// fraction of a second in the low half.
using Timestamp = uint64_t;

// The time an NTP timestamp stands for. The 32-bit seconds wrap in 2036: a
// value with its top bit clear counts from the wrap (era 1), one with it set
// from 1900, so the years 1968 to 2104 come out right.
Clock::time_point ToTime(Timestamp stamp);
Timestamp FromTime(Clock::time_point time);

// A version 4 client request whose transmit timestamp is `nonce`. The
// server copies it into the reply's origin timestamp, which ties the reply
// to the request without telling the server the local time.
std::array<std::byte, kPacketSize> Request(Timestamp nonce);

struct Reply {
  uint8_t leap = 0;
  uint8_t version = 0;
  uint8_t stratum = 0;
  uint32_t root_delay = 0;       // 16.16 fixed-point seconds
  uint32_t root_dispersion = 0;  // 16.16 fixed-point seconds
  Timestamp origin = 0;
  Timestamp receive = 0;
  Timestamp transmit = 0;
};

// Reads a server's answer to the request sent with `nonce`. Refused: a
// datagram shorter than a packet, a mode other than server, a version
// outside 1 to 4, an origin that is not the nonce, an unsynchronised
// server (leap indicator 3), a kiss-o'-death (stratum 0, its four-letter
// code in the text) or a stratum above 15, and a zero receive or transmit
// timestamp. Bytes after the 48 (extension fields, a MAC) are ignored.
Result<Reply> ParseReply(std::span<const std::byte> datagram, Timestamp nonce);

struct Sample {
  std::chrono::nanoseconds offset{0};  // add to the local clock for the server's time
  std::chrono::nanoseconds delay{0};   // round trip less the server's own time
};

// The offset and delay of one exchange: `sent` and `received` are the
// local clock's readings when the request left and the reply arrived.
Sample Measure(const Reply& reply, Clock::time_point sent, Clock::time_point received);

}  // namespace quorlane::ntp
