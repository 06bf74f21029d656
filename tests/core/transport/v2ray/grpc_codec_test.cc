// gRPC-lite messages: header vectors, varints, reads cut by a small
// buffer, messages whose prefix disagrees with the varint, request paths.
#include <gtest/gtest.h>

#include "tests/support/bytes.h"

#include "core/transport/v2ray/grpc/grpc.h"
#include "core/transport/v2ray/grpc/gun.h"
#include "tests/core/dns/script_conn.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::v2ray::grpc {
namespace {

// Checks the gRPC-lite framing from both ends: headers are written and their varints parsed back,
// then whole streams are read through a GunConn over a scripted connection. ReadAll collects what
// each read returned, so the tests see where message and buffer boundaries fall as well as the
// bytes. The request path is checked separately.
std::string Hex(std::span<const std::byte> b) { return testing::ToHex(b); }

TEST(GunFrame, HeaderVectors) {
  struct Case {
    uint64_t n;
    std::string hex;
  };
  // The header is a five-byte prefix, the tag 0a and the varint length. The prefix counts the tag
  // and varint too: for 300 it is 1 + 2 + 300 = 303, or 0x12f.
  std::vector<Case> cases = {{0, "00000000020a00"}, {5, "00000000070a05"}, {300, "000000012f0aac02"},
                             // The prefix wraps at 32 bits.
                             {(1ull << 32) - 1, "00000000050affffffff0f"}};
  for (const auto& c : cases) {
    std::array<std::byte, kMaxGunHeader> out;
    size_t n = PutGunHeader(out, c.n);
    EXPECT_EQ(Hex(std::span(out).first(n)), c.hex) << c.n;
    uint64_t back = 0;
    // Skips the prefix and the tag; the return value is the number of varint bytes used.
    EXPECT_EQ(ParseVarint(std::span(out).subspan(6, n - 6), back), static_cast<int>(n - 6));
    EXPECT_EQ(back, c.n);
  }
  uint64_t v;
  // Both bytes have the continuation bit set, so the varint is unfinished: 0 asks for more input,
  // while -1 below means it can never be valid.
  const std::byte incomplete[] = {std::byte{0x80}, std::byte{0x80}};
  EXPECT_EQ(ParseVarint(incomplete, v), 0);
  std::vector<std::byte> endless(11, std::byte{0xff});
  EXPECT_EQ(ParseVarint(endless, v), -1);
}

// Reads everything `wire` carries with a buffer of `buffer` bytes.
std::vector<std::string> ReadAll(const std::string& wire, size_t buffer, size_t piece, std::string* end) {
  nettest::IoThread io;
  std::vector<std::string> reads;
  io.Run([&]() -> network::Task<void> {
    auto script = std::make_shared<dnstest::ScriptConn>(co_await boost::asio::this_coro::executor, wire, piece);
    GunConn conn(script);
    std::vector<std::byte> out(buffer);
    // Reads until an error, which is how the end of the stream arrives too; its text goes to
    // `end`.
    for (;;) {
      auto n = co_await conn.Read(out);
      if (!n) {
        *end = n.error().Text();
        break;
      }
      reads.emplace_back(reinterpret_cast<const char*>(out.data()), *n);
    }
  });
  return reads;
}

TEST(GunConnRead, MessagesCutByTheBuffer) {
  auto frame = [](const std::string& data, std::string prefix = "") {
    std::array<std::byte, kMaxGunHeader> h;
    size_t n = PutGunHeader(h, data.size());
    std::string head(reinterpret_cast<const char*>(h.data()), n);
    // The replacement must be five bytes long, or the tag and varint would shift.
    if (!prefix.empty()) head.replace(0, 5, prefix);  // a prefix that claims anything
    return head + data;
  };
  std::string end;
  // Ten bytes through a four-byte buffer come out as 4, 4 and 2. The empty message yields no read,
  // and "ab" follows its varint of 2 despite the huge prefix.
  auto reads = ReadAll(frame("0123456789") + frame("") + frame("ab", std::string("\x01\xff\xff\xff\xff", 5)), 4, 64,
                       &end);
  EXPECT_EQ(reads, (std::vector<std::string>{"0123", "4567", "89", "ab"}));
  EXPECT_EQ(end, "EOF");
  // A length beyond the stream returns what the stream still has.
  std::string big = frame("xyz");
  // Byte 6 is the varint, changed from 3 to 127.
  big[6] = '\x7f';
  reads = ReadAll(big, 64, 64, &end);
  EXPECT_EQ(reads, (std::vector<std::string>{"xyz"}));
}

// A slash in the name is escaped so that it cannot start another segment; an empty name still
// keeps its place between the slashes.
TEST(GunPath, ServiceNameIsOneSegment) {
  EXPECT_EQ(RequestPath("abc"), "/abc/Tun");
  EXPECT_EQ(RequestPath("a/b"), "/a%2Fb/Tun");
  EXPECT_EQ(RequestPath(""), "//Tun");
}

}  // namespace
}  // namespace quorlane::v2ray::grpc
