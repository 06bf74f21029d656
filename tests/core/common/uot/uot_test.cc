// UDP-over-TCP: the wire format, and a SOCKS outbound carrying UDP flows
// through our own mixed inbound to a UDP echo server.
#include <gtest/gtest.h>

#include "core/protocol/socks/wire/client.h"
#include "core/transport/uot/codec.h"
#include "core/transport/uot/names.h"
#include "core/protocol/mixed/inbound.h"
#include "core/protocol/socks/outbound.h"
#include "core/transport/uot/codec.h"
#include "core/transport/uot/names.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/support/bytes.h"

namespace quorlane {
namespace {

using testing::Bytes;

// A request is a flag byte, an address type, the address and a two-byte port. ParseRequest returns
// the number of bytes it used, 0 while the input is still too short, or an error once a byte
// cannot be right.
TEST(UoTCodec, ParsesRequestsAndFrameHeaders) {
  struct Case {
    const char* name;
    // The lengths add up by hand: IPv4 takes 1 + 1 + 4 + 2 = 8 bytes, so the trailing 0xAA stays
    // unread; IPv6 takes 1 + 1 + 16 + 2 = 20, with port bytes 1, 0 giving 256; the domain carries
    // its own length byte, 1 + 1 + 1 + 3 + 2 = 8.
    std::vector<std::byte> data;
    bool ok;
    size_t consumed = 0;  // 0: incomplete
    bool connect = false;
    std::string destination = {};
  } cases[] = {
      {"connect to IPv4", Bytes({1, 1, 127, 0, 0, 1, 0, 53, 0xAA}), true, 8, true, "127.0.0.1:53"},
      {"per-datagram addresses, IPv6", Bytes({0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}), true, 20,
       false, "[::1]:256"},
      {"domain", Bytes({1, 3, 3, 'a', '.', 'b', 0, 80}), true, 8, true, "a.b:80"},
      {"empty", {}, true},
      {"address type only", Bytes({1, 3}), true},
      {"name cut short", Bytes({1, 3, 9, 'a', 'b'}), true},
      {"bad flag", Bytes({2, 1, 127, 0, 0, 1, 0, 53}), false},
      {"bad address type", Bytes({0, 9, 1, 2}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uot::Request request;
    auto n = uot::ParseRequest(c.data, request);
    ASSERT_EQ(n.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(*n, c.consumed);
    if (c.consumed == 0) continue;
    EXPECT_EQ(request.connect, c.connect);
    EXPECT_EQ(request.destination.String(), c.destination);
    // Writing the parsed request back must give the same bytes. The comparison stops at the
    // consumed length, since nothing fills the rest of this buffer.
    std::array<std::byte, uot::kMaxRequestLength> out;
    ASSERT_EQ(uot::PutRequest(out, request), c.consumed);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.consumed, c.data.begin()));
  }

  auto addr = network::Socksaddr(boost::asio::ip::make_address("10.0.0.1"), 4242);
  std::array<std::byte, uot::kMaxFrameHeader> head;
  // An IPv4 address takes a type byte, four address bytes and two port bytes; the two-byte
  // datagram length brings the header to 9.
  ASSERT_EQ(uot::FrameHeaderLength(&addr), 9u);
  uot::PutFrameHeader(head.data(), &addr, 65535);
  uot::FrameHeader frame;
  // Cuts of 0 to 8 bytes report 0 rather than an error, so a header split across reads of the
  // stream can be waited for.
  for (size_t cut = 0; cut < 9; ++cut) EXPECT_EQ(*uot::ParseFrameHeader(std::span(head).first(cut), true, frame), 0u);
  ASSERT_EQ(*uot::ParseFrameHeader(std::span(head).first(9), true, frame), 9u);
  EXPECT_EQ(frame.address, addr);
  EXPECT_EQ(frame.length, 65535u);
  // With no address the header is just the length. 300 is 0x012C, so the two bytes differ and a
  // swapped order would show.
  uot::PutFrameHeader(head.data(), nullptr, 300);
  ASSERT_EQ(*uot::ParseFrameHeader(std::span(head).first(2), false, frame), 2u);
  EXPECT_EQ(frame.length, 300u);
}

// Runs a mixed inbound on a loopback port and hands out SOCKS outbounds that point at it, so a
// flow passes through both ends of the wire format.
class UoTThroughSocks : public proxytest::InboundFixture {
 protected:
  void SetUp() override {
    option::HTTPMixedInboundOptions options;
    ListenOn(options);
    StartInbound(mixed::NewInboundOfType("mixed", Context::Background(), router_, logger_, "in", options));
  }
  std::shared_ptr<socks::Outbound> Outbound(uint8_t version) {
    auto outbound = std::make_shared<socks::Outbound>(
        out_logger_, "proxy", std::vector<std::string>{"tcp", "udp"}, std::vector<std::string>{},
        std::make_shared<nettest::LoopbackOutbound>(),
        network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_), socks::Version::k5, "", "", nullptr);
    outbound->EnableUDPOverTCP(version);
    return outbound;
  }
  std::shared_ptr<testing::CaptureLogger> out_logger_ = std::make_shared<testing::CaptureLogger>();
  trojantest::UdpEcho echo_;
};

TEST_F(UoTThroughSocks, CarriesUdpEchoInEveryMode) {
  struct Case {
    const char* name;
    uint8_t version;
    bool dial;  // DialContext("udp"), else ListenPacket
    const char* inbound_line;
    const char* outbound_line;
    std::string_view domain;
  } cases[] = {
      {"version 2, packet", uot::kVersion, false, "inbound UoT connection to ", "outbound UoT packet connection to ",
       uot::kMagicAddress},
      {"version 2, connect", uot::kVersion, true, "inbound UoT connect connection to ",
       "outbound UoT connect packet connection to ", uot::kMagicAddress},
      {"legacy, packet", uot::kLegacyVersion, false, "inbound legacy UoT connection",
       "outbound UoT packet connection to ", uot::kLegacyMagicAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outbound = Outbound(c.version);
    // The case name at the end makes the payload differ from case to case, so an echo left from
    // another case would not match.
    std::string payload(1400, 'u');
    payload += c.name;
    auto got = proxytest::RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      if (c.dial) {
        auto conn = co_await outbound->DialContext(Context::Background(), "udp", echo_.addr());
        if (!conn) co_return conn.error();
        std::string last;
        for (int i = 0; i < 3; ++i) {  // datagram boundaries hold
          if (Error e = co_await (*conn)->Write(std::as_bytes(std::span(payload)))) co_return e;
          // The longest payload is 1400 + 18 = 1418 bytes, well below 4096, so surplus bytes in
          // the last read would show up in the comparison instead of being cut off.
          std::array<std::byte, 4096> buf;
          (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
          auto n = co_await (*conn)->Read(buf);
          if (!n) co_return n.error();
          last.assign(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (void)(*conn)->Close();
        co_return last;
      }
      auto conn = co_await outbound->ListenPacket(Context::Background(), echo_.addr());
      if (!conn) co_return conn.error();
      auto echoed = co_await trojantest::EchoPacket(**conn, echo_.addr(), payload);
      (void)(*conn)->Close();
      co_return echoed;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, payload);
    auto routed = router_->Routed();
    ASSERT_FALSE(routed.empty());
    EXPECT_EQ(routed.back().domain, c.domain);
    // Version 2 sends the real destination in its request, in connect and packet mode alike, so
    // the router sees the echo server. The legacy form is routed with the unspecified address and
    // port 0.
    if (c.version == uot::kVersion) {
      EXPECT_EQ(routed.back().destination, echo_.addr());
    } else {
      EXPECT_EQ(routed.back().destination.String(), "0.0.0.0:0");
    }
    EXPECT_TRUE(Logged([&](const auto& l) { return l.text.starts_with(c.inbound_line); }));
    bool logged = false;
    for (const auto& text : out_logger_->Texts()) logged |= text.starts_with(c.outbound_line);
    EXPECT_TRUE(logged);
  }
}

TEST_F(UoTThroughSocks, ABadRequestClosesTheStream) {
  // The bare client leaves the content of the stream to the test; an outbound with UDP over TCP
  // would write its own request.
  socks::Client client(std::make_shared<nettest::LoopbackOutbound>(),
                       network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_), socks::Version::k5, "",
                       "");
  auto got = proxytest::RunResult(io_, [&]() -> network::Task<Result<size_t>> {
    auto conn = co_await client.DialContext(Context::Background(), "tcp",
                                            network::Socksaddr::FromFqdn(uot::kMagicAddress, 443));
    if (!conn) co_return conn.error();
    // Flag 7 is the one wrong byte: the rest is a well-formed IPv4 address and port 53, so the
    // refusal can be put down to the flag.
    auto bad = Bytes({7, 1, 127, 0, 0, 1, 0, 53});
    if (Error e = co_await (*conn)->Write(bad)) co_return e;
    std::array<std::byte, 64> buf;
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_return co_await (*conn)->Read(buf);
  });
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(
      Logged([](const auto& l) { return l.text.find(": UoT read request: bad connect flag 7") != std::string::npos; }));
  // The request is refused before the router hears of the flow.
  EXPECT_TRUE(router_->Routed().empty());
}

}  // namespace
}  // namespace quorlane
