// XUDP flows that outlive their carrying connection, between our VMess and
// VLESS ends: a client that drops its connection and comes back with the
// same UDP source (so the same global ID) is served from the same socket,
// so its peer sees the same source port; a flow that comes back while the
// server still holds the old connection takes its place; another source
// gets a socket of its own; and once the linger time has passed without
// the client, the association is gone and the next flow is routed anew.
#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/inbound_context_helpers.h"
#include "core/protocol/vless/inbound.h"
#include "core/protocol/vless/outbound.h"
#include "core/protocol/vmess/inbound.h"
#include "core/protocol/vmess/outbound.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/vless/vless_peers.h"
#include "tests/core/protocol/vmess/vmess_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

constexpr auto kLinger = std::chrono::milliseconds(400);

class MuxCoolXudpTest : public proxytest::InboundFixture {
 protected:
  std::shared_ptr<adapter::Outbound> Start(bool vless) {
    Result<std::shared_ptr<adapter::Outbound>> outbound = Error::New("unset");
    if (vless) {
      option::VLESSInboundOptions in;
      ListenOn(in);
      in.udp_timeout.value = kLinger;
      in.users = {{"ann", vlesstest::kUserId, ""}};
      StartInbound(vless::NewInbound(Context::Background(), router_, logger_, "vless-in", in));
      option::VLESSOutboundOptions out;
      out.server = "127.0.0.1";
      out.server_port = port_;
      out.uuid = vlesstest::kUserId;
      outbound = vless::NewOutbound(Context::Background(), nullptr, logger_, "proxy", out);
    } else {
      option::VMessInboundOptions in;
      ListenOn(in);
      in.udp_timeout.value = kLinger;
      in.users = {{"ann", vmesstest::kId, 0}};
      StartInbound(vmess::NewInbound(Context::Background(), router_, logger_, "vmess-in", in));
      option::VMessOutboundOptions out;
      out.server = "127.0.0.1";
      out.server_port = port_;
      out.uuid = vmesstest::kId;
      out.packet_encoding = "xudp";
      outbound = vmess::NewOutbound(Context::Background(), nullptr, logger_, "proxy", out);
    }
    EXPECT_TRUE(outbound.ok()) << outbound.error().Text();
    return outbound.ok() ? *outbound : nullptr;
  }
  // A flow of the client whose UDP source is `source_port`.
  network::PacketConnPtr Open(adapter::Outbound& outbound, uint16_t source_port) {
    adapter::InboundContext metadata;
    metadata.EditIdentity().source = network::Socksaddr(boost::asio::ip::make_address("10.0.0.1"), source_port);
    Context ctx = adapter::WithContext(Context::Background(), std::make_shared<adapter::InboundContext>(metadata));
    auto conn = RunResult(io_, [&]() -> network::Task<Result<network::PacketConnPtr>> {
      co_return co_await outbound.ListenPacket(ctx, peer_.addr());
    });
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    return conn.ok() ? *conn : nullptr;
  }
  // The source port the peer saw for one datagram of `conn`.
  std::string PortSeen(network::PacketConn& conn) {
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      co_return co_await trojantest::EchoPacket(conn, peer_.addr(), "which port");
    });
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : "";
  }
  size_t Routed() { return router_->Routed().size(); }

  trojantest::UdpEcho peer_{true};
};

TEST_F(MuxCoolXudpTest, FlowKeepsItsSocketAcrossReconnections) {
  for (bool vless : {false, true}) {
    SCOPED_TRACE(vless ? "vless" : "vmess");
    auto outbound = Start(vless);
    ASSERT_TRUE(outbound);
    size_t routed = Routed();
    auto first = Open(*outbound, 5000);
    ASSERT_TRUE(first);
    std::string port = PortSeen(*first);
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(Routed(), routed + 1);

    // Dropped and opened again from the same source: same socket, routed once.
    (void)first->Close();
    auto again = Open(*outbound, 5000);
    ASSERT_TRUE(again);
    EXPECT_EQ(PortSeen(*again), port);
    EXPECT_EQ(Routed(), routed + 1);

    // Back while the old connection is still open (a client that saw its
    // connection die before the server did): the new one takes over, and
    // the old one is ended.
    auto third = Open(*outbound, 5000);
    ASSERT_TRUE(third);
    EXPECT_EQ(PortSeen(*third), port);
    EXPECT_EQ(Routed(), routed + 1);
    auto old = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      co_return co_await trojantest::EchoPacket(*again, peer_.addr(), "still there?");
    });
    EXPECT_FALSE(old.ok());
    (void)again->Close();

    // Another source is another association.
    auto other = Open(*outbound, 5001);
    ASSERT_TRUE(other);
    std::string other_port = PortSeen(*other);
    EXPECT_NE(other_port, port);
    EXPECT_EQ(Routed(), routed + 2);
    (void)other->Close();

    // Past the linger time without a flow, the association has ended.
    (void)third->Close();
    std::this_thread::sleep_for(kLinger * 3);
    auto late = Open(*outbound, 5000);
    ASSERT_TRUE(late);
    EXPECT_FALSE(PortSeen(*late).empty());
    EXPECT_EQ(Routed(), routed + 3);
    (void)late->Close();
    (void)inbound_->Close();
    inbound_.reset();
  }
}

}  // namespace
}  // namespace quorlane
