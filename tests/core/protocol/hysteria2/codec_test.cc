// The wire format against byte vectors written out from the protocol's
// description (and, for Salamander, a hash computed outside this code).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/protocol/hysteria2/wire/codec.h"
#include "core/protocol/hysteria2/wire/salamander.h"

namespace quorlane::hysteria2 {
namespace {

// Two digits make one byte, so "25" gives the single byte 0x25. A lone digit at the end is
// dropped, and a pair that doesn't start with a hex digit makes std::stoi throw.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A part given as a plain literal ends at its first NUL, so parts holding zero bytes must be
// passed as a string_view with an explicit length.
std::vector<std::byte> Cat(std::initializer_list<std::string_view> parts) {
  std::vector<std::byte> out;
  for (auto p : parts)
    for (char c : p) out.push_back(static_cast<std::byte>(c));
  return out;
}

TEST(Hysteria2Codec, VarintsOfTheQUICDocument) {
  struct Case {
    const char* hex;
    uint64_t value;
  } cases[] = {{"c2197c5eff14e88c", 151288809941952652ull}, {"9d7f3e7d", 494878333}, {"7bbd", 15293}, {"25", 37},
               {"4401", 0x401}};
  // The top two bits of the first byte give the length and the rest is the value, big-endian: 7bbd
  // starts with 01, so it takes two bytes and leaves 0x3bbd, which is 15293.
  for (const auto& c : cases) {
    auto wire = Hex(c.hex);
    uint64_t v = 0;
    EXPECT_EQ(ReadVarint(wire, v), wire.size()) << c.hex;
    EXPECT_EQ(v, c.value) << c.hex;
    std::vector<std::byte> out(VarintSize(c.value));
    PutVarint(out, c.value);
    EXPECT_EQ(out, wire) << c.hex;
    // Every shorter prefix is incomplete.
    EXPECT_EQ(ReadVarint(std::span(wire).first(wire.size() - 1), v), 0u) << c.hex;
  }
}

TEST(Hysteria2Codec, TCPRequestLayout) {
  // 0x44 0x01 is the varint 0x401, then come a length of 14 with the address and a length of 2
  // with the padding, 20 bytes in all. The lengths are separate literals because a \x escape would
  // also swallow the 'e' of "example".
  auto want = Cat({"\x44\x01", "\x0e", "example.com:80", "\x02", "pp"});
  EXPECT_EQ(EncodeTCPRequest("example.com:80", "pp"), want);
  std::string address;
  auto n = ParseTCPRequest(want, address);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(address, "example.com:80");
  // Bytes behind the request are the stream's and not taken.
  auto more = want;
  more.push_back(std::byte{'G'});
  EXPECT_EQ(*ParseTCPRequest(more, address), want.size());
  // A cut request is not an error: the parser succeeds with 0, meaning more bytes are needed.
  for (size_t cut = 0; cut < want.size(); ++cut)
    EXPECT_EQ(*ParseTCPRequest(std::span(want).first(cut), address), 0u) << cut;
}

TEST(Hysteria2Codec, TCPRequestRefusals) {
  // The two cases over a bound carry only the length (0x4801 is 2049, 0x5001 is 4097) and none of
  // the bytes it announces. They must fail on the length alone, as waiting for the rest would
  // return 0, which counts as success here.
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
  } cases[] = {
      {"another request ID", Cat({"\x44\x02", "\x03", "a:1"})},
      {"an HTTP/3 HEADERS frame", Cat({"\x01\x10"})},
      {"an empty address", Cat({"\x44\x01", std::string_view("\x00\x00", 2)})},
      {"an address over the bound", Cat({"\x44\x01", "\x48\x01"})},
      {"padding over the bound", Cat({"\x44\x01", "\x03", "a:1", "\x50\x01"})},
  };
  for (const auto& c : cases) {
    std::string address;
    EXPECT_FALSE(ParseTCPRequest(c.wire, address)) << c.name;
  }
}

TEST(Hysteria2Codec, TCPResponseLayout) {
  struct Case {
    TCPResponse response;
    const char* padding;
    std::vector<std::byte> wire;
  } cases[] = {
      {{true, ""}, "", Hex("000000")},
      {{false, "nope"}, "xy", Cat({"\x01", "\x04", "nope", "\x02", "xy"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeTCPResponse(c.response, c.padding), c.wire);
    TCPResponse got;
    auto n = ParseTCPResponse(c.wire, got);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.wire.size());
    EXPECT_EQ(got.ok, c.response.ok);
    EXPECT_EQ(got.message, c.response.message);
  }
  TCPResponse got;
  // A status byte other than 0 or 1 is an error, while 0104 announces four message bytes that
  // haven't arrived and so yields 0.
  EXPECT_FALSE(ParseTCPResponse(Hex("020000"), got));
  EXPECT_EQ(*ParseTCPResponse(Hex("0104"), got), 0u);
}

TEST(Hysteria2Codec, UDPMessageLayout) {
  // Integers are big-endian and the payload has no length of its own: it is whatever follows the
  // address. The header is 4+2+1+1+1+10 = 19 bytes.
  auto want = Cat({"\x01\x02\x03\x04", "\x05\x06", std::string_view("\x00\x01", 2), "\x0a", "1.2.3.4:53", "hi"});
  UDPMessage m;
  m.session_id = 0x01020304;
  m.packet_id = 0x0506;
  m.fragment_id = 0;
  m.fragment_count = 1;
  m.address = "1.2.3.4:53";
  ASSERT_EQ(UDPHeaderSize(m.address), want.size() - 2);
  std::vector<std::byte> out(want.size());
  PutUDPHeader(out, m);
  std::memcpy(out.data() + out.size() - 2, "hi", 2);
  EXPECT_EQ(out, want);

  auto got = ParseUDPMessage(want);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->session_id, 0x01020304u);
  EXPECT_EQ(got->packet_id, 0x0506);
  EXPECT_EQ(got->fragment_count, 1);
  EXPECT_EQ(got->address, "1.2.3.4:53");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->payload.data()), got->payload.size()), "hi");
}

TEST(Hysteria2Codec, UDPMessageRefusals) {
  // A datagram is whole or wrong, so short input is an error here and not a 0. Fragment IDs count
  // from zero, so ID 2 with a count of 2 is already out of range.
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
  } cases[] = {
      {"shorter than the fixed header", Hex("01020304050600")},
      {"no fragments", Hex("000000010000000003613a31")},
      {"fragment past the count", Hex("000000010000020203613a31")},
      {"address cut short", Hex("000000010000000109613a31")},
      {"empty address", Hex("000000010000000100")},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseUDPMessage(c.wire)) << c.name;
}

std::string Text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(Hysteria2Codec, SalamanderOverAKnownSalt) {
  // BLAKE2b-256("cry_me_a_r1ver" || 01..08), computed with Python's hashlib.
  const std::string payload = "QUIC packet bytes, 40 of them.........!!";
  // The salt stays in clear and the 32-byte hash is XORed over the payload, starting again after
  // 32 bytes: key byte 0x64 turns 'Q' (0x51) into 0x35, and 32 bytes on turns '.' (0x2e) into
  // 0x4a. Forty bytes are enough to cover that wrap.
  auto want = Hex(
      "010203040506070835f4c2abf7e09f7d730f269875b82838a9b856b63d3fedfda5eb135af6d627c74a8fa5c6f9bedf3f");
  std::vector<std::byte> packet = Hex("0102030405060708");
  for (char c : payload) packet.push_back(static_cast<std::byte>(c));
  Salamander s("cry_me_a_r1ver");
  s.Apply(packet);
  EXPECT_EQ(packet, want);
  // XOR undoes itself, and the untouched salt yields the same hash again.
  s.Apply(packet);
  EXPECT_EQ(Text(std::span(packet).subspan(8)), payload);
  // Seal picks a fresh salt each time.
  std::vector<std::byte> one(8 + payload.size()), two(8 + payload.size());
  // Both buffers start as identical zeros, so any difference comes from what Seal wrote.
  s.Seal(one);
  s.Seal(two);
  EXPECT_NE(one, two);
}

}  // namespace
}  // namespace quorlane::hysteria2
