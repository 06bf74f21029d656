// The SNTP packets: timestamps across the 2036 wrap, the request, the
// checks a reply must pass, and the offset and delay of one exchange.
#include "core/common/ntp/packet.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorlane::ntp {
namespace {

using namespace std::chrono;

// Tests the NTP packet code on fixed inputs, with no socket and no reading of the real clock.
// Times are built from Unix seconds and turned into 64-bit stamps by FromTime, which the timestamp
// test checks first and the reply and measurement tests then rely on. Replies are assembled byte
// by byte and go through ParseReply, while Measure is fed a Reply filled in directly.
Clock::time_point Unix(int64_t seconds, int64_t nanos = 0) {
  return Clock::time_point(duration_cast<Clock::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

// Writes the most significant byte first, as NTP fields are laid out; the cast to a byte keeps
// just the low eight bits of each shift.
void Put64(std::array<std::byte, kPacketSize>& p, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[at + i] = std::byte(v >> (56 - 8 * i));
}

TEST(NtpTimestamp, ConvertsBothWaysAcrossTheEraWrap) {
  struct Case {
    const char* name;
    Clock::time_point time;
    // Seconds since 1900 in the high 32 bits, a binary fraction of a second in the low 32; half a
    // second is therefore 0x80000000.
    Timestamp stamp;
  };
  const Case cases[] = {
      {"unix epoch", Unix(0), Timestamp{2208988800} << 32},
      {"half a second in 2026", Unix(1797465600, 500'000'000), (Timestamp{1797465600 + 2208988800u} << 32) | 0x80000000},
      // 2036-02-07 06:28:16 is second 0 of era 1, and one second later is 1.
      {"era 1 begins", Unix(2085978496), Timestamp{0}},
      {"era 1, second 1", Unix(2085978497), Timestamp{1} << 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromTime(c.time), c.stamp);
    // The seconds wrap at 2^32: 2085978496 + 2208988800 is exactly 4294967296, so the stamp is 0
    // and must come back as 2036, not 1900.
    EXPECT_EQ(ToTime(c.stamp), c.time);
  }
  // A fraction survives the round trip to within a nanosecond.
  const auto t = Unix(1797465600, 123'456'789);
  // One fraction step is 2^-32 s, about 0.23 ns, so a decimal nanosecond count is rarely exact in
  // a stamp.
  EXPECT_LE(abs(duration_cast<nanoseconds>(ToTime(FromTime(t)) - t).count()), 1);
}

TEST(NtpRequest, IsAVersion4ClientPacketCarryingTheNonce) {
  const auto p = Request(0x0102030405060708);
  EXPECT_EQ(uint8_t(p[0]), 0x23);  // leap 0, version 4, mode 3
  for (size_t i = 1; i < 40; ++i) EXPECT_EQ(uint8_t(p[i]), 0) << i;
  // Byte 40 + i must hold i + 1, so a nonce written in the wrong byte order fails here.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(uint8_t(p[40 + i]), i + 1);
}

TEST(NtpReply, IsCheckedBeforeItsTimestampsAreBelieved) {
  constexpr Timestamp kNonce = 0x1122334455667788;
  const Timestamp now = FromTime(Unix(1797465600));
  // A good server reply; each case spoils one thing.
  auto good = [&] {
    std::array<std::byte, kPacketSize> p{};
    p[0] = std::byte(0 << 6 | 4 << 3 | 4);
    p[1] = std::byte(2);
    // A server echoes the request's transmit field, bytes 40 to 47, in bytes 24 to 31; that ties
    // the reply to the nonce.
    Put64(p, 24, kNonce);
    Put64(p, 32, now);
    // One step later than the receive stamp, so the check on `transmit` below would notice the two
    // fields being swapped.
    Put64(p, 40, now + 1);
    return p;
  };
  struct Case {
    const char* name;
    // Edits the full-size packet, before `size` cuts or pads it.
    std::function<void(std::array<std::byte, kPacketSize>&)> spoil;
    size_t size;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"good", [](auto&) {}, kPacketSize, ""},
      {"version 3 is taken", [](auto& p) { p[0] = std::byte(3 << 3 | 4); }, kPacketSize, ""},
      {"extension bytes are ignored", [](auto&) {}, kPacketSize + 20, ""},
      {"short", [](auto&) {}, kPacketSize - 1, "short NTP reply of 47 bytes"},
      {"client mode", [](auto& p) { p[0] = std::byte(4 << 3 | 3); }, kPacketSize, "NTP reply in mode 3, not from a server"},
      {"version 0", [](auto& p) { p[0] = std::byte(0 << 3 | 4); }, kPacketSize, "NTP reply of version 0"},
      {"version 5", [](auto& p) { p[0] = std::byte(5 << 3 | 4); }, kPacketSize, "NTP reply of version 5"},
      {"another request's reply", [](auto& p) { p[31] = std::byte(0); }, kPacketSize,
       "NTP reply does not answer the request"},
      {"kiss-o'-death",
       [](auto& p) {
         p[1] = std::byte(0);
         p[12] = std::byte('R'), p[13] = std::byte('A'), p[14] = std::byte('T'), p[15] = std::byte('E');
       },
       kPacketSize, "NTP server sent a kiss-o'-death: RATE"},
      {"kiss code not printable", [](auto& p) { p[1] = std::byte(0), p[12] = std::byte(7); }, kPacketSize,
       "NTP server sent a kiss-o'-death: ????"},
      {"stratum 16", [](auto& p) { p[1] = std::byte(16); }, kPacketSize, "NTP reply of stratum 16"},
      {"unsynchronised", [](auto& p) { p[0] = std::byte(3 << 6 | 4 << 3 | 4); }, kPacketSize,
       "NTP server is not synchronised"},
      {"no transmit time", [](auto& p) { Put64(p, 40, 0); }, kPacketSize, "NTP reply without timestamps"},
      {"no receive time", [](auto& p) { Put64(p, 32, 0); }, kPacketSize, "NTP reply without timestamps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = good();
    c.spoil(p);
    std::vector<std::byte> datagram(p.begin(), p.end());
    // Drops the last byte for the 47-byte case, or appends 20 zero bytes for the extension case.
    datagram.resize(c.size);
    auto reply = ParseReply(datagram, kNonce);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error().Text();
      EXPECT_EQ(reply->transmit, now + 1);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().Text(), c.error);
    }
  }
}

TEST(NtpMeasure, SplitsTheRoundTripAroundTheServersTime) {
  // The local clock is 10 s behind; the request takes 20 ms out, the
  // server 5 ms and the reply 30 ms back.
  const auto sent = Unix(1797465600);
  Reply reply;
  reply.receive = FromTime(sent + seconds(10) + milliseconds(20));
  reply.transmit = FromTime(sent + seconds(10) + milliseconds(25));
  // Read on the local clock: 20 + 5 + 30 ms after sending, without the 10 s difference.
  const auto received = sent + milliseconds(55);
  const Sample s = Measure(reply, sent, received);
  // Outward the clocks differ by 10.020 s, on the way back by 10.025 - 0.055 = 9.970 s; their mean
  // is 9.995 s.
  EXPECT_NEAR(duration<double>(s.offset).count(), 10 - 0.005, 1e-6);  // the asymmetry halves into the offset
  // The 55 ms round trip less the server's own 5 ms.
  EXPECT_NEAR(duration<double>(s.delay).count(), 0.050, 1e-6);
}

}  // namespace
}  // namespace quorlane::ntp
