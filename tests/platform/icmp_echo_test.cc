// Which received datagrams count as the reply to our echo request.
#include "platform/icmp_echo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::platform {
namespace {

// Lays out an ICMP echo message: type, code, checksum, then id and sequence with the high byte
// first, and two bytes of payload. Id 999 is 0x03E7, so it becomes 0x03, 0xE7. The checksum stays
// zero, so a match here does not depend on it.
std::vector<uint8_t> Reply(uint8_t type, uint16_t id, uint16_t sequence) {
  return {type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(sequence >> 8), uint8_t(sequence), 't', 'a'};
}

// Puts an IPv4 header in front, zero except for its first byte: version 4 and the length in 4-byte
// words. An `ihl` of 5 gives 0x45 and 20 bytes, 6 gives 0x46 and 24.
std::vector<uint8_t> WithIPHeader(std::vector<uint8_t> icmp, uint8_t ihl = 5) {
  std::vector<uint8_t> out(size_t{ihl} * 4, 0);
  out[0] = static_cast<uint8_t>(0x40 | ihl);
  out.insert(out.end(), icmp.begin(), icmp.end());
  return out;
}

TEST(IcmpEchoTest, OnlyTheMatchingEchoReplyCounts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool raw;
    bool want;
  };
  // All rows are matched against id 42 and sequence 7. Type 0 is an echo reply, 8 a request. The
  // id counts only for raw sockets: 999 passes on a datagram socket, 43 fails on a raw one. In the
  // last row 0x4f claims 60 bytes of header in a datagram of 20.
  const Case cases[] = {
      {"datagram socket reply", Reply(0, 999, 7), false, true},
      {"datagram socket: the kernel matched the id", Reply(0, 1, 7), false, true},
      {"another sequence", Reply(0, 42, 8), false, false},
      {"our own request seen on a raw socket", WithIPHeader(Reply(8, 42, 7)), true, false},
      {"raw reply", WithIPHeader(Reply(0, 42, 7)), true, true},
      {"raw reply with IP options", WithIPHeader(Reply(0, 42, 7), 6), true, true},
      {"raw reply to another process", WithIPHeader(Reply(0, 43, 7)), true, false},
      {"destination unreachable", WithIPHeader(Reply(3, 42, 7)), true, false},
      {"truncated", std::vector<uint8_t>{0, 0, 0, 0, 0}, false, false},
      {"an IP header length below the minimum", WithIPHeader(Reply(0, 42, 7), 2), true, false},
      {"an IP header longer than the datagram", std::vector<uint8_t>(20, 0x4f), true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEchoReply(c.datagram, c.raw, 42, 7), c.want) << c.name;
}

TEST(IcmpEchoTest, PayloadSizesOverLoopback) {
  struct Case {
    size_t payload;
    bool want;
  };
  // A reply longer than the receive buffer is cut, and still counts; a
  // payload that no datagram can carry is refused before sending.
  const Case cases[] = {{0, true}, {1000, true}, {kMaxEchoPayload, true}, {kMaxEchoPayload + 1, false}};
  const IPv4Bytes loopback{127, 0, 0, 1};
  for (const auto& c : cases) {
    const std::string payload(c.payload, 'p');
    auto reply = SendEcho(loopback, loopback, payload, std::chrono::seconds(2));
    if (!c.want) {
      ASSERT_FALSE(reply) << c.payload;
      // 65507 is the IPv4 maximum of 65535 less 20 bytes of IP header and 8 of ICMP header.
      EXPECT_EQ(reply.error().Text(), "echo payload of 65508 bytes exceeds 65507");
      continue;
    }
    ASSERT_TRUE(reply) << c.payload << ": " << reply.error().Text();
    EXPECT_EQ(reply->address, loopback);
  }
}

}  // namespace
}  // namespace corvane::platform
