// The TUIC command headers against byte vectors written out from the
// public protocol description, the malformed and cut-short headers a
// reader must refuse or wait on, the UUID text forms, the congestion
// controller names, and the fragmentation of UDP packets.
#include <gtest/gtest.h>

#include "core/protocol/tuic/wire/codec.h"
#include "core/protocol/tuic/wire/congestion.h"
#include "core/protocol/tuic/wire/udp.h"
#include "core/protocol/tuic/wire/uuid.h"

namespace quorlane::tuic {
namespace {

// Spaces are only for reading and are dropped before the digits are paired: "05 03 beef" gives the
// four bytes 05 03 be ef. A single digit left over at the end is ignored.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::byte>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes IP literals only; make_address throws on other text. Names go through FromFqdn.
network::Socksaddr Addr(const char* ip, uint16_t port) {
  return network::Socksaddr(boost::asio::ip::make_address(ip), port);
}

// `size` is the payload length of this one fragment, not of the whole packet. Later fragments pass
// {} as the address, which is written as the single byte ff.
Command Packet(uint16_t assoc, uint16_t pkt, uint8_t total, uint8_t id, uint16_t size, network::Socksaddr a) {
  Command c;
  c.type = CommandType::kPacket;
  c.assoc_id = assoc;
  c.packet_id = pkt;
  c.frag_total = total;
  c.frag_id = id;
  c.size = size;
  c.address = std::move(a);
  return c;
}

// An empty address is allowed here so that a test can show PutCommand refusing it.
Command Connect(network::Socksaddr a) {
  Command c;
  c.type = CommandType::kConnect;
  c.address = std::move(a);
  return c;
}

TEST(TuicCodec, HeadersMatchTheDescribedBytes) {
  Command auth;
  auth.type = CommandType::kAuthenticate;
  // The UUID counts up from a0 and the token from 00, so a byte written to the wrong place shows
  // in the comparison.
  for (size_t i = 0; i < auth.uuid.size(); ++i) auth.uuid[i] = static_cast<std::byte>(0xa0 + i);
  for (size_t i = 0; i < auth.token.size(); ++i) auth.token[i] = static_cast<std::byte>(i);
  Command dissociate;
  dissociate.type = CommandType::kDissociate;
  dissociate.assoc_id = 0xbeef;
  // Numbers are big-endian. The first fragment reads: version 05, type 02, association 1234,
  // packet 0001, 2 fragments, index 0, size 0005, address type 01, four address bytes, port 0050
  // for 80. That is 17 bytes, and a later fragment with ff for its address is 11. The heartbeat
  // case relies on a default Command being a heartbeat.
  struct Case {
    const char* name;
    Command command;
    const char* hex;
  } cases[] = {
      {"authenticate", auth,
       "05 00 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
       " 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"connect to a name", Connect(network::Socksaddr::FromFqdn("example.com", 443)),
       "05 01 00 0b 6578616d706c652e636f6d 01bb"},
      {"connect to IPv4", Connect(Addr("1.2.3.4", 80)), "05 01 01 01020304 0050"},
      {"connect to IPv6", Connect(Addr("2001:db8::1", 53)), "05 01 02 20010db8000000000000000000000001 0035"},
      {"first fragment", Packet(0x1234, 0x0001, 2, 0, 5, Addr("1.2.3.4", 80)),
       "05 02 1234 0001 02 00 0005 01 01020304 0050"},
      {"later fragment", Packet(0x1234, 0x0001, 2, 1, 3, {}), "05 02 1234 0001 02 01 0003 ff"},
      {"dissociate", dissociate, "05 03 beef"},
      {"heartbeat", Command{}, "05 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = Hex(c.hex);
    ASSERT_EQ(CommandSize(c.command), want.size());
    // Three spare bytes show that the returned length comes from the command and not from the size
    // of the buffer.
    std::vector<std::byte> out(want.size() + 3);
    ASSERT_EQ(PutCommand(out, c.command), want.size());
    out.resize(want.size());
    EXPECT_EQ(out, want);
    // Read back, with a payload behind it that the reader leaves alone.
    auto with_payload = want;
    with_payload.push_back(std::byte{0x99});
    Command read;
    auto n = ParseCommand(with_payload, read);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, want.size());
    EXPECT_EQ(read.type, c.command.type);
    EXPECT_EQ(read.address, c.command.address);
    EXPECT_EQ(read.assoc_id, c.command.assoc_id);
    // These fields are compared only for the type whose header carries them.
    if (c.command.type == CommandType::kPacket) {
      EXPECT_EQ(read.packet_id, c.command.packet_id);
      EXPECT_EQ(read.frag_total, c.command.frag_total);
      EXPECT_EQ(read.frag_id, c.command.frag_id);
      EXPECT_EQ(read.size, c.command.size);
    }
    if (c.command.type == CommandType::kAuthenticate) {
      EXPECT_EQ(read.uuid, c.command.uuid);
      EXPECT_EQ(read.token, c.command.token);
    }
    // Every cut-short header waits for more.
    for (size_t len = 0; len < want.size(); ++len) {
      Command partial;
      auto p = ParseCommand(std::span(want).first(len), partial);
      // A header cut short is no error: the result is ok with length 0, which tells the reader to
      // wait. That keeps it apart from the malformed headers in the next test, which fail at once.
      ASSERT_TRUE(p.ok()) << len << ": " << p.error().Text();
      EXPECT_EQ(*p, 0u) << len;
    }
  }
}

TEST(TuicCodec, MalformedHeadersAreRefused) {
  struct Case {
    const char* hex;
    const char* want;
  } cases[] = {
      {"04 04", "unsupported version 4"},
      {"05 05", "unknown command type 5"},
      {"05 01 03 00", "unknown address type 3"},
      {"05 01 ff", "connect without an address"},
      {"05 01 00 00 0050", "empty domain name"},
      {"05 02 0001 0001 00 00 0000 ff", "bad fragment numbers"},
      {"05 02 0001 0001 02 02 0000 ff", "bad fragment numbers"},
  };
  // The fragment cases mark both edges: a total of 0 is refused, and so is index 2 of 2, since
  // indexes run from 0 to total - 1. Several of these inputs are also incomplete, such as "05 01
  // 03 00", yet the bad byte is reported without waiting for the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Command out;
    auto n = ParseCommand(Hex(c.hex), out);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Text(), c.want);
  }
  // What cannot be written is not written.
  std::array<std::byte, kMaxHeaderSize> out;
  // A return of 0 means that the command could not be written. This one has no address to connect
  // to.
  EXPECT_EQ(PutCommand(out, Connect({})), 0u);
  // The length of a name is a single byte, so 255 is the most it can state and 256 does not fit.
  EXPECT_EQ(PutCommand(out, Connect(network::Socksaddr::FromFqdn(std::string(256, 'a'), 1))), 0u);
  // This header needs 9 bytes: version, type, address type, four for the address and two for the
  // port. Only 3 are offered.
  EXPECT_EQ(PutCommand(std::span(out).first(3), Connect(Addr("1.2.3.4", 1))), 0u);
}

TEST(TuicUUID, TextForms) {
  const Uuid want = {std::byte{0x6b}, std::byte{0xa7}, std::byte{0xb8}, std::byte{0x10}, std::byte{0x9d},
                     std::byte{0xad}, std::byte{0x11}, std::byte{0xd1}, std::byte{0x80}, std::byte{0xb4},
                     std::byte{0x00}, std::byte{0xc0}, std::byte{0x4f}, std::byte{0xd4}, std::byte{0x30},
                     std::byte{0xc8}};
  struct Case {
    std::string text;
    const char* error;  // null: parses to `want`
  } cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", nullptr},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", nullptr},
      {"6ba7b8109dad11d180b400c04fd430c8", nullptr},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", nullptr},
      {"{6ba7b8109dad11d180b400c04fd430c8}", nullptr},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", nullptr},
      {"URN:UUID:6ba7b8109dad11d180b400c04fd430c8", nullptr},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "uuid: incorrect UUID length 35 in string "
                                             "\"6ba7b810-9dad-11d1-80b4-00c04fd430c\""},
      {"", "uuid: incorrect UUID length 0 in string \"\""},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "uuid: incorrect UUID length 37 in string "
                                               "\"6ba7b810-9dad-11d1-80b4-00c04fd430c8a\""},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8",
       "uuid: incorrect UUID format in string \"6ba7b810x9dad-11d1-80b4-00c04fd430c8\""},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
       "uuid: incorrect UUID format in string \"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)\""},
      {"urn:uid::6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       "uuid: incorrect UUID format in string \"urn:uid::6ba7b810-9dad-11d1-80b4-00c04fd430c8\""},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "uuid: invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430c-", "uuid: invalid UUID format"},
  };
  // The accepted lengths are 36 with dashes and 32 without, 2 more in braces and 9 more with the
  // urn prefix. Another length gives the length error. A fitting length with a wrong separator,
  // bracket or prefix gives the format error that quotes the text: "urn:uid::" is also 9 long, so
  // it gets as far as the prefix check. A bad digit gives the short message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseUUID(c.text);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Names are matched exactly, so "Cubic" is refused, while an empty name stands for cubic. nullopt
// marks the names that must fail.
TEST(TuicCongestion, Names) {
  struct Case {
    const char* name;
    std::optional<quic::Congestion> want;
  } cases[] = {
      {"", quic::Congestion::kCubic},       {"cubic", quic::Congestion::kCubic}, {"new_reno", quic::Congestion::kReno},
      {"bbr", quic::Congestion::kBBR},      {"bbr2", std::nullopt},             {"Cubic", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = CongestionFromName(c.name);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), std::string("unknown congestion control algorithm: ") + c.name);
    }
  }
}

// `first` and `next` are header sizes, so with a limit of 1200 the first datagram holds 1183 bytes
// and each later one 1189. 1184 bytes thus need 2, and 1183 + 1190 need 3. An empty payload still
// takes one. 0 means it cannot be sent: no room beside a 17-byte header in 17 bytes, or more than
// the 255 fragments that the one-byte total can state.
TEST(TuicFragments, CountsFitTheDatagrams) {
  struct Case {
    size_t payload, first, next, max, want;
  } cases[] = {
      {0, 17, 11, 1200, 1},        {1183, 17, 11, 1200, 1},  {1184, 17, 11, 1200, 2},
      {1183 + 1189, 17, 11, 1200, 2}, {1183 + 1190, 17, 11, 1200, 3}, {10, 17, 11, 17, 0},
      {1183 + 254 * 1189, 17, 11, 1200, 255}, {1183 + 254 * 1189 + 1, 17, 11, 1200, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FragmentCount(c.payload, c.first, c.next, c.max), c.want) << c.payload << " in " << c.max;
}

TEST(TuicFragments, ReassemblyTakesAnyOrderAndBoundsWhatItHolds) {
  auto from = Addr("9.9.9.9", 99);
  auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s)); };
  auto text = [](const std::vector<std::byte>* v) {
    return v ? std::string(reinterpret_cast<const char*>(v->data()), v->size()) : std::string("<none>");
  };
  Reassembler r;
  network::Socksaddr got;
  // Out of order, a repeated fragment counted once, interleaved with a
  // second packet.
  EXPECT_EQ(r.Feed(Packet(1, 7, 3, 2, 3, {}), bytes("ghi"), got), nullptr);
  EXPECT_EQ(r.Feed(Packet(1, 8, 2, 1, 1, {}), bytes("Y"), got), nullptr);
  EXPECT_EQ(r.Feed(Packet(1, 7, 3, 2, 3, {}), bytes("ghi"), got), nullptr);
  // Packet 7 has now been fed three times but holds only fragments 2 and 0. Had the repeat been
  // counted, it would pass for complete here.
  EXPECT_EQ(r.Feed(Packet(1, 7, 3, 0, 3, from), bytes("abc"), got), nullptr);
  // The pieces are joined by fragment index and not by arrival, which was 2, 0, 1.
  EXPECT_EQ(text(r.Feed(Packet(1, 7, 3, 1, 3, {}), bytes("def"), got)), "abcdefghi");
  // The address comes from fragment 0, though that was not the one that completed the packet.
  EXPECT_EQ(got, from);
  // Packet 8 was begun before packet 7 was finished and kept its own fragment meanwhile.
  EXPECT_EQ(text(r.Feed(Packet(1, 8, 2, 0, 1, from), bytes("X"), got)), "XY");
  // Packets begun beyond the slots evict the oldest.
  for (uint16_t id = 20; id < 30; ++id) EXPECT_EQ(r.Feed(Packet(1, id, 2, 1, 1, {}), bytes("b"), got), nullptr);
  // Ten packets were begun, ids 20 to 29. Fragment 1 of packet 20 has been evicted, so its
  // fragment 0 completes nothing, while packet 29, the newest, still has its half.
  EXPECT_EQ(r.Feed(Packet(1, 20, 2, 0, 1, from), bytes("a"), got), nullptr);
  EXPECT_EQ(text(r.Feed(Packet(1, 29, 2, 0, 1, from), bytes("a"), got)), "ab");
  // More than a UDP packet can hold is dropped.
  std::string big(40000, 'z');
  EXPECT_EQ(r.Feed(Packet(1, 40, 2, 0, 40000, from), bytes(big), got), nullptr);
  // Each half fits the 16-bit size field, but together they make 80000 bytes, above the 65535 that
  // a UDP packet can state, so the last fragment yields nothing.
  EXPECT_EQ(r.Feed(Packet(1, 40, 2, 1, 40000, {}), bytes(big), got), nullptr);
  // A packet whose first fragment names no address goes nowhere.
  EXPECT_EQ(r.Feed(Packet(1, 41, 2, 0, 1, {}), bytes("a"), got), nullptr);
  // Both fragments are in, and the result is still null because there is no address to deliver to.
  EXPECT_EQ(r.Feed(Packet(1, 41, 2, 1, 1, {}), bytes("b"), got), nullptr);
}

}  // namespace
}  // namespace quorlane::tuic
