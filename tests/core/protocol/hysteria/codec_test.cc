// The Hysteria wire format against byte vectors written out from the
// protocol's description (and, for XPlus, a hash computed outside this
// code): every message encodes to its vector and reads back, a prefix of
// one reads as incomplete, and malformed ones are refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/protocol/hysteria/wire/codec.h"
#include "core/protocol/hysteria/wire/xplus.h"

namespace quorlane::hysteria {
namespace {

// Holds the encoders and parsers to fixed byte vectors in both directions: a message struct is
// encoded and compared with its bytes, then the same bytes are parsed and the fields compared.
// Parsers of stream messages are fed growing prefixes and answer with the number of bytes taken, 0
// meaning that more input is needed. The UDP parser gets a whole datagram instead, so a short one
// is an error there. The last test covers XPlus, which masks a packet in place behind its salt.
std::vector<std::byte> HyHex(std::string_view hex) {
  std::vector<std::byte> out;
  // Two digits make one byte. Written as i + 1 < size, the bound skips a lone last digit and does
  // not wrap on an empty string, as size() - 1 would.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Every proper prefix of `wire` is incomplete, and the whole is taken.
void ExpectWholeOnly(const std::vector<std::byte>& wire, const std::function<Result<size_t>(Bytes)>& parse) {
  // Starts at 0, so empty input counts as a prefix too. For the 25-byte client hello, lengths 0 to
  // 24 must give 0 and the whole must give 25.
  for (size_t n = 0; n < wire.size(); ++n) {
    auto got = parse(std::span(wire).first(n));
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's field
    // checks still run.
    ASSERT_TRUE(got) << n << ": " << got.error().Text();
    EXPECT_EQ(*got, 0u) << n;
  }
  auto whole = parse(wire);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(*whole, wire.size());
}

TEST(HysteriaCodec, HellosLayout) {
  // Version 3, 10 Mbit/s up, 100 Mbit/s down, the key "secret".
  auto client = HyHex("0300000000001312d00000000000bebc200006736563726574");
  // The rates are in bytes per second: 10 Mbit/s is 1250000, or 0x1312d0, and 100 Mbit/s is
  // 12500000, or 0xbebc20. Each fills eight big-endian bytes after the version, then comes the key
  // behind its two-byte length, 0006.
  EXPECT_EQ(EncodeClientHello({{1250000, 12500000}, "secret"}), client);
  ClientHello ch;
  // The parse writes into ch by reference, so the checks below see what the last call, over the
  // whole vector, left there.
  ExpectWholeOnly(client, [&](Bytes in) { return ParseClientHello(in, ch); });
  EXPECT_EQ(ch.rates, (Rates{1250000, 12500000}));
  EXPECT_EQ(ch.auth, "secret");

  struct Case {
    ServerHello hello;
    const char* wire;
  } cases[] = {
      {{true, {1000000, 2000000}, ""}, "0100000000000f424000000000001e84800000"},
      {{false, {0, 0}, "Wrong password"}, "0000000000000000000000000000000000000e57726f6e672070617373776f7264"},
  };
  for (const auto& c : cases) {
    auto wire = HyHex(c.wire);
    EXPECT_EQ(EncodeServerHello(c.hello), wire);
    ServerHello sh;
    ExpectWholeOnly(wire, [&](Bytes in) { return ParseServerHello(in, sh); });
    EXPECT_EQ(sh.ok, c.hello.ok);
    EXPECT_EQ(sh.rates, c.hello.rates);
    EXPECT_EQ(sh.message, c.hello.message);
  }
}

// A request is a UDP flag, a two-byte host length, the host and a two-byte port: 000b is the 11
// letters of example.com and 01bb is 443.
TEST(HysteriaCodec, RequestAndResponseLayout) {
  struct Case {
    ClientRequest request;
    const char* wire;
  } cases[] = {
      {{false, "example.com", 443}, "00000b6578616d706c652e636f6d01bb"},
      {{true, "", 0}, "0100000000"},  // a UDP session names no host
  };
  for (const auto& c : cases) {
    auto wire = HyHex(c.wire);
    EXPECT_EQ(EncodeClientRequest(c.request), wire);
    ClientRequest r;
    ExpectWholeOnly(wire, [&](Bytes in) { return ParseClientRequest(in, r); });
    EXPECT_EQ(r.udp, c.request.udp);
    EXPECT_EQ(r.host, c.request.host);
    EXPECT_EQ(r.port, c.request.port);
  }
  auto response = HyHex("01000000070000");
  EXPECT_EQ(EncodeServerResponse({true, 7, ""}), response);
  ServerResponse sr;
  ExpectWholeOnly(response, [&](Bytes in) { return ParseServerResponse(in, sr); });
  EXPECT_TRUE(sr.ok);
  EXPECT_EQ(sr.udp_session, 7u);
}

TEST(HysteriaCodec, UDPMessageLayout) {
  // Session 7 to 1.2.3.4:53, fragment 1 of 3 of packet 9, "data".
  auto wire = HyHex("000000070007312e322e332e34003500090103000464617461");
  auto m = ParseUDPMessage(wire);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->session_id, 7u);
  EXPECT_EQ(m->host, "1.2.3.4");
  EXPECT_EQ(m->port, 53);
  EXPECT_EQ(m->packet_id, 9);
  EXPECT_EQ(m->fragment_id, 1);
  EXPECT_EQ(m->fragment_count, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->payload.data()), m->payload.size()), "data");
  // Header and payload are written separately: PutUDPHeader fills the front, whose size varies
  // with the host, and the caller copies the payload behind it. Here that is 21 + 4 = 25 bytes.
  std::vector<std::byte> out(UDPHeaderSize(m->host) + m->payload.size());
  PutUDPHeader(out, *m);
  std::copy(m->payload.begin(), m->payload.end(), out.begin() + static_cast<long>(UDPHeaderSize(m->host)));
  EXPECT_EQ(out, wire);
}

TEST(HysteriaCodec, MalformedMessagesAreRefused) {
  ClientHello ch;
  ServerHello sh;
  ClientRequest cr;
  struct Case {
    const char* name;
    std::function<bool()> refused;
  } cases[] = {
      {"another protocol version", [&] { return !ParseClientHello(HyHex("02"), ch); }},
      {"a boolean other than 0 or 1", [&] { return !ParseServerHello(HyHex("02"), sh); }},
      {"a host above the bound", [&] { return !ParseClientRequest(HyHex("000801"), cr); }},
      {"a UDP message cut short", [&] { return !ParseUDPMessage(HyHex("0000000700")); }},
      {"a payload length beyond the datagram",
       [&] { return !ParseUDPMessage(HyHex("000000070001610035000001010005616263")); }},
      {"no fragments", [&] { return !ParseUDPMessage(HyHex("00000007000161003500000000000161")); }},
      {"a fragment beyond the count", [&] { return !ParseUDPMessage(HyHex("00000007000161003500000202000161")); }},
      {"an empty host", [&] { return !ParseUDPMessage(HyHex("000000070000003500000001000161")); }},
  };
  // Bad values are refused as soon as they are seen, not reported as incomplete: a host length of
  // 0x0801, or 2049, fails with no host bytes present. Fragment ids count from 0, so id 2 with a
  // count of 2 is out of range.
  for (const auto& c : cases) EXPECT_TRUE(c.refused()) << c.name;
}

// The payload is XORed with a 32-byte hash that repeats. Its first byte is 18, so 'Q' (51) becomes
// 49, and payload byte 32, a '.' (2e), meets 18 again and becomes 36. Forty bytes are enough to
// show the wrap.
TEST(HysteriaCodec, XPlusOverAKnownSalt) {
  // SHA-256("xplus pw" || 01..10), computed with Python's hashlib.
  const std::string payload = "QUIC packet bytes, 40 of them.........!!";
  auto want = HyHex(
      "0102030405060708090a0b0c0d0e0f10493cdb3aafde1c64493fc6a9bf020f0404faf3a1d48dd78e91a04ab378d8f5ad3647bc57a1805c"
      "26");
  std::vector<std::byte> packet = HyHex("0102030405060708090a0b0c0d0e0f10");
  for (char c : payload) packet.push_back(static_cast<std::byte>(c));
  XPlus x("xplus pw");
  x.Apply(packet);
  EXPECT_EQ(packet, want);
  // XOR undoes itself, and the salt at the front was left as it was, so a second Apply derives the
  // same hash and restores the text.
  x.Apply(packet);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data()) + kXPlusSaltSize, payload.size()), payload);
  // Both buffers start out equal and zero-filled, so the difference must come from Seal: a salt
  // kept from one call to the next would give two equal packets.
  std::vector<std::byte> one(kXPlusSaltSize + 4), two(kXPlusSaltSize + 4);
  x.Seal(one);
  x.Seal(two);
  EXPECT_NE(one, two);
}

}  // namespace
}  // namespace quorlane::hysteria
