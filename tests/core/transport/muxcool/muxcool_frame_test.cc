// Mux.Cool frames and the packet-address form against byte vectors written
// from the published descriptions: New, Keep, End and KeepAlive frames
// with each address type, XUDP's global ID and per-datagram addresses,
// and the metadata a reader must refuse.
#include <gtest/gtest.h>

#include "core/transport/muxcool/frame.h"
#include "core/transport/packetaddr/packet_conn.h"
#include "tests/support/bytes.h"

namespace quorlane::muxcool {
namespace {

// The text may be IPv4 or IPv6, since make_address picks the family; a malformed literal throws
// and so fails the test that used it.
network::Socksaddr MuxcoolTestAddr(const char* ip, uint16_t port) {
  return network::Socksaddr(boost::asio::ip::make_address(ip), port);
}

TEST(MuxCoolFrame, HeaderVectors) {
  GlobalId gid;
  // The eight bytes run from 1 to 8, all different, so a reversed or shifted copy of the ID shows
  // up in the hex comparison.
  for (size_t i = 0; i < gid.size(); ++i) gid[i] = std::byte(i + 1);
  struct Case {
    const char* name;
    Metadata meta;
    // Payload size only: no payload is written. It ends the header as two bytes when kOptionData
    // is set, so 1400 becomes 0578; without that option the vector stops after the metadata.
    size_t data;
    const char* hex;  // length, metadata, data length
  } cases[] = {
      {"new tcp ipv4 with data", {1, Status::kNew, kOptionData, Network::kTCP, MuxcoolTestAddr("127.0.0.1", 80)}, 2,
       "000c 0001 01 01 01 0050 01 7f000001 0002"},
      {"new tcp domain, no data",
       {0, Status::kNew, 0, Network::kTCP, network::Socksaddr::FromFqdn(kMarkerName, 666)}, 0,
       "0014 0000 01 00 01 029a 02 0b 76312e6d75782e636f6f6c"},
      {"new udp with global id",
       {0, Status::kNew, kOptionData, Network::kUDP, network::Socksaddr::FromFqdn("example.com", 53), gid}, 1400,
       "001c 0000 01 01 02 0035 02 0b 6578616d706c652e636f6d 0102030405060708 0578"},
      {"keep", {5, Status::kKeep, kOptionData}, 3, "0004 0005 02 01 0003"},
      {"keep with xudp address", {0, Status::kKeep, kOptionData, Network::kUDP, MuxcoolTestAddr("::1", 443)}, 16,
       "0018 0000 02 01 02 01bb 03 00000000000000000000000000000001 0010"},
      {"end", {7, Status::kEnd, 0}, 0, "0004 0007 03 00"},
      {"end with error", {7, Status::kEnd, kOptionError}, 0, "0004 0007 03 02"},
      {"keepalive", {0, Status::kKeepAlive, 0}, 0, "0004 0000 04 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = testing::FromHex(c.hex);
    std::array<std::byte, kMaxFrameHeader> out;
    size_t n = PutFrameHeader(out.data(), c.meta, c.data);
    // PutFrameHeader returns how many bytes it wrote. Cutting the array there keeps its
    // uninitialised tail out of the comparison, and hex text makes a mismatch readable.
    EXPECT_EQ(testing::ToHex(std::span(out).first(n)), testing::ToHex(want));
    // The metadata parses back to what was written.
    size_t meta_length = ReadLength(want.data());
    // The parser wants neither the leading length nor the trailing data length. In the first
    // vector 000c is 12 (ID 2, status 1, option 1, network 1, port 2, type 1, address 4), so it
    // gets bytes 2 to 13 and the final 0002 stays outside.
    auto back = ParseMetadata(std::span(want).subspan(2, meta_length));
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->id, c.meta.id);
    EXPECT_EQ(back->status, c.meta.status);
    EXPECT_EQ(back->option, c.meta.option);
    // For frames without an address the expected network, target and global ID are Metadata's
    // defaults, so the parser has to yield those same defaults.
    EXPECT_EQ(back->network, c.meta.network);
    EXPECT_EQ(back->target, c.meta.target);
    EXPECT_EQ(back->global_id, c.meta.global_id);
  }
}

// The inputs here start at the sub-connection ID, without the length prefix. They are forms a
// reader has to accept although the writer vectors above do not produce them.
TEST(MuxCoolFrame, ParseForms) {
  // A name that is an IP literal is that address.
  auto literal = ParseMetadata(testing::FromHex("0000 01 00 01 0035 02 08 31302e302e302e31"));
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->target, MuxcoolTestAddr("10.0.0.1", 53));
  // A plain Mux.Cool UDP sub-connection (no global ID) and a Keep frame
  // without an address.
  auto plain_udp = ParseMetadata(testing::FromHex("0003 01 01 02 0035 01 08080808"));
  ASSERT_TRUE(plain_udp.ok());
  EXPECT_FALSE(plain_udp->global_id);
  auto keep = ParseMetadata(testing::FromHex("0003 02 01"));
  ASSERT_TRUE(keep.ok());
  EXPECT_FALSE(keep->target.IsValid());
  // Bytes an End or KeepAlive frame carries beyond the fixed four are ignored.
  auto end = ParseMetadata(testing::FromHex("0003 03 00 ffff"));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->status, Status::kEnd);
  // A name too long for its length byte cannot be written.
  Metadata too_long{0, Status::kNew, 0, Network::kTCP, network::Socksaddr::FromFqdn(std::string(256, 'a'), 1)};
  // The writer gets a bare pointer and cannot know the room behind it. It reports a name it cannot
  // encode by returning 0: 256 characters is one more than a length byte can hold.
  std::array<std::byte, kMaxFrameHeader + 8> out;
  EXPECT_EQ(PutFrameHeader(out.data(), too_long, 0), 0u);
}

// Each row breaks at a different step. Three bytes miss the fixed four; a New frame with just
// those four lacks its network and port and is still "short metadata". Once an address is being
// read, missing bytes give "short address", as when a name announces 5 bytes and brings 2. A Keep
// frame cut inside its port also counts as "short address".
TEST(MuxCoolFrame, Refusals) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"0001 01", "short metadata"},
      {"0001 05 00", "unknown status 5"},
      {"0001 00 00", "unknown status 0"},
      {"0001 01 00", "short metadata"},
      {"0001 01 00 03 0050 01 7f000001", "unknown network 3"},
      {"0001 01 00 01 0050 04 7f000001", "unknown address type 4"},
      {"0001 01 00 01 0050 01 7f00", "short address"},
      {"0001 01 00 01 0050 03 0000", "short address"},
      {"0001 01 00 01 0050 02 05 6162", "short address"},
      {"0001 02 00 02 00", "short address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto parsed = ParseMetadata(testing::FromHex(c.hex));
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

// This form differs from the Mux.Cool one: the port follows the address, and type 2 means IPv6,
// where a Mux.Cool frame uses 3 for IPv6 and 2 for a name.
TEST(PacketAddrForm, Vectors) {
  struct Case {
    network::Socksaddr addr;
    const char* hex;
  } cases[] = {
      {MuxcoolTestAddr("1.2.3.4", 53), "01 01020304 0035"},
      {MuxcoolTestAddr("::ffff:1.2.3.4", 80), "01 01020304 0050"},
      {MuxcoolTestAddr("2001:db8::1", 443), "02 20010db8000000000000000000000001 01bb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::array<std::byte, packetaddr::kMaxAddressLength> out;
    size_t n = packetaddr::PutAddress(out.data(), c.addr);
    auto want = testing::FromHex(c.hex);
    EXPECT_EQ(testing::ToHex(std::span(out).first(n)), testing::ToHex(want));
    size_t consumed = 0;
    auto back = packetaddr::ParseAddress(want, consumed);
    ASSERT_TRUE(back.ok());
    // The count tells a caller where the payload behind the address begins: 7 bytes for IPv4 (1 +
    // 4 + 2) and 19 for IPv6 (1 + 16 + 2).
    EXPECT_EQ(consumed, want.size());
    EXPECT_EQ(*back, c.addr.Unmap());
  }
  std::array<std::byte, packetaddr::kMaxAddressLength> out;
  EXPECT_EQ(packetaddr::PutAddress(out.data(), network::Socksaddr::FromFqdn("a.test", 1)), 0u);
  size_t consumed = 0;
  // Two bytes are too few for either address type, yet the error names the type: it is checked
  // before the length.
  EXPECT_EQ(packetaddr::ParseAddress(testing::FromHex("03 00"), consumed).error().Text(),
            "packetaddr: unknown address type 3");
  EXPECT_EQ(packetaddr::ParseAddress(testing::FromHex("01 0102 03"), consumed).error().Text(),
            "packetaddr: short address");
  EXPECT_TRUE(packetaddr::IsMagicDestination(packetaddr::MagicDestination()));
  EXPECT_EQ(packetaddr::MagicDestination().Port(), 0);
}

}  // namespace
}  // namespace quorlane::muxcool
