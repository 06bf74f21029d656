/*
 * Builds the client request, vets the reply and turns one exchange into a clock offset and delay.
 * The caller gives the same nonce to Request and ParseReply, then passes the accepted Reply to
 * Measure with its own two clock readings. The functions share no state, and multi-byte fields are
 * big-endian on the wire.
 */
#include "core/common/ntp/packet.h"

#include <fmt/format.h>

namespace quorlane::ntp {
namespace {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr int64_t kUnixEpoch = 2208988800;
constexpr int64_t kEra = int64_t{1} << 32;
constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapUnsynchronised = 3;
constexpr uint8_t kMaxStratum = 15;

uint32_t Load32(std::span<const std::byte> p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | uint32_t(p[at + 3]);
}
uint64_t Load64(std::span<const std::byte> p, size_t at) { return uint64_t(Load32(p, at)) << 32 | Load32(p, at + 4); }
void Store64(std::span<std::byte> p, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[at + i] = std::byte(v >> (56 - 8 * i));
}

}  // namespace

Clock::time_point ToTime(Timestamp stamp) {
  int64_t seconds = int64_t(stamp >> 32);
  // Seconds value 0 becomes 2^32, which is Unix time 2085978496, in February 2036.
  if ((seconds & 0x80000000) == 0) seconds += kEra;
  // The product stays below 2^62, so 64 bits hold it; a fraction of 0x80000000 gives 500,000,000
  // ns.
  auto fraction = std::chrono::nanoseconds((uint64_t(uint32_t(stamp)) * 1'000'000'000) >> 32);
  auto since_unix = std::chrono::seconds(seconds - kUnixEpoch) + fraction;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_unix));
}

Timestamp FromTime(Clock::time_point time) {
  auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Floor, not truncation, keeps nanos between 0 and 999,999,999 before 1970 too: -0.25 s splits
  // into -1 s and 750,000,000 ns.
  auto whole = std::chrono::floor<std::chrono::seconds>(since_unix);
  uint64_t nanos = uint64_t((since_unix - whole).count());
  uint64_t seconds = uint64_t(whole.count() + kUnixEpoch) & 0xffffffff;
  // Both directions round down, so a round trip can lose a nanosecond: 1 ns becomes fraction 4,
  // which ToTime reads as 0 ns.
  return seconds << 32 | (nanos << 32) / 1'000'000'000;
}

std::array<std::byte, kPacketSize> Request(Timestamp nonce) {
  std::array<std::byte, kPacketSize> packet{};
  packet[0] = std::byte(4 << 3 | kModeClient);  // no leap warning, version 4
  Store64(packet, 40, nonce);
  return packet;
}

Result<Reply> ParseReply(std::span<const std::byte> datagram, Timestamp nonce) {
  // Must come first: the loads below are unchecked and reach byte 47.
  if (datagram.size() < kPacketSize) return Error::New(fmt::format("short NTP reply of {} bytes", datagram.size()));
  const uint8_t first = uint8_t(datagram[0]);
  Reply reply;
  reply.leap = first >> 6;
  reply.version = (first >> 3) & 7;
  const uint8_t mode = first & 7;
  reply.stratum = uint8_t(datagram[1]);
  reply.root_delay = Load32(datagram, 4);
  reply.root_dispersion = Load32(datagram, 8);
  reply.origin = Load64(datagram, 24);
  reply.receive = Load64(datagram, 32);
  reply.transmit = Load64(datagram, 40);
  if (mode != kModeServer) return Error::New(fmt::format("NTP reply in mode {}, not from a server", mode));
  if (reply.version < 1 || reply.version > 4) return Error::New(fmt::format("NTP reply of version {}", reply.version));
  if (reply.origin != nonce) return Error::New("NTP reply does not answer the request");
  // Tested before the leap indicator, so that a kiss-o'-death which also claims to be
  // unsynchronised still reports its code.
  if (reply.stratum == 0) {
    // A kiss-o'-death carries its reason as four ASCII letters in the
    // reference identifier; anything else is shown as '?'.
    std::string code;
    for (size_t i = 12; i < 16; ++i) {
      char c = char(datagram[i]);
      code += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return Error::New("NTP server sent a kiss-o'-death: " + code);
  }
  if (reply.stratum > kMaxStratum) return Error::New(fmt::format("NTP reply of stratum {}", reply.stratum));
  if (reply.leap == kLeapUnsynchronised) return Error::New("NTP server is not synchronised");
  if (reply.receive == 0 || reply.transmit == 0) return Error::New("NTP reply without timestamps");
  return reply;
}

Sample Measure(const Reply& reply, Clock::time_point sent, Clock::time_point received) {
  using std::chrono::nanoseconds;
  const auto t1 = std::chrono::duration_cast<nanoseconds>(sent.time_since_epoch());
  const auto t2 = std::chrono::duration_cast<nanoseconds>(ToTime(reply.receive).time_since_epoch());
  const auto t3 = std::chrono::duration_cast<nanoseconds>(ToTime(reply.transmit).time_since_epoch());
  const auto t4 = std::chrono::duration_cast<nanoseconds>(received.time_since_epoch());
  Sample sample;
  // With t1 = 100, t2 = 160, t3 = 170 and t4 = 130 ms, the offset is (60 + 40) / 2 = 50 ms and the
  // delay 30 - 10 = 20 ms. Halving assumes both directions took equally long; any difference
  // shifts the offset by half of it.
  sample.offset = ((t2 - t1) + (t3 - t4)) / 2;
  sample.delay = (t4 - t1) - (t3 - t2);
  return sample;
}

}  // namespace quorlane::ntp
