// Datagrams through the multi-user Shadowsocks inbound, counted per user by
// the management API's traffic counters, then read and reset.
#include <gtest/gtest.h>

#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/outbound.h"
#include "core/service/ssmapi/traffic.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/shadowsocks/shadowsocks_peers.h"

namespace quorlane::ssmapi {
namespace {

using proxytest::RunResult;

class PacketCountTest : public proxytest::InboundFixture {
 protected:
  void SetUp() override {
    option::ShadowsocksInboundOptions options;
    ListenOn(options);
    options.method = "aes-128-gcm";
    options.users = {{"alice", "alice-pw"}, {"bob", "bob-pw"}};
    auto created = shadowsocks::NewInbound(Context::Background(), router_, logger_, "ss-in", options);
    ASSERT_TRUE(created.ok()) << created.error().Text();
    std::dynamic_pointer_cast<adapter::ManagedSSMServer>(*created)->SetTracker(traffic_);
    StartInbound(*created);
  }

  // Sends each datagram on one flow of `password`'s user and waits for
  // its echo.
  void SendEchoed(const std::string& password, const std::vector<std::string>& datagrams) {
    option::ShadowsocksOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port_;
    options.method = "aes-128-gcm";
    options.password = password;
    auto outbound = shadowsocks::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*outbound)->ListenPacket(Context::Background(), echo_.addr());
      if (!conn) co_return conn.error();
      std::string all;
      for (const auto& datagram : datagrams) {
        auto back = co_await trojantest::EchoPacket(**conn, echo_.addr(), datagram);
        if (!back) co_return back.error();
        all += *back;
      }
      (void)(*conn)->Close();  // the stream is done; the counts are read next
      co_return all;
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    std::string sent;
    for (const auto& datagram : datagrams) sent += datagram;
    EXPECT_EQ(*echoed, sent);
  }

  Figures Read(const std::string& user, bool clear = false) {
    UserObject object{user, "", {}};
    traffic_->ReadUser(object, clear);
    return object.figures;
  }

  std::shared_ptr<TrafficManager> traffic_ = std::make_shared<TrafficManager>();
  trojantest::UdpEcho echo_;
};

TEST_F(PacketCountTest, DatagramsAreCountedPerUserAndReset) {
  SendEchoed("alice-pw", {std::string(10, 'a'), std::string(20, 'b'), std::string(30, 'c')});
  SendEchoed("bob-pw", {std::string(5, 'd')});

  // bytes up, bytes down, packets up, packets down, TCP and UDP sessions
  const Figures alice{60, 60, 3, 3, 0, 1};
  const Figures bob{5, 5, 1, 1, 0, 1};
  // The echo may reach the client before the inbound's write returns.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Read("alice") == alice && Read("bob") == bob; }))
      << "alice " << ::testing::PrintToString(Read("alice")) << ", bob " << ::testing::PrintToString(Read("bob"));
  EXPECT_EQ(traffic_->ReadGlobal(false), (Figures{65, 65, 4, 4, 0, 2}));

  // Reading with clearing hands out the counts once.
  std::vector<UserObject> users{{"alice", "", {}}, {"bob", "", {}}};
  traffic_->ReadUsers(users, true);
  EXPECT_EQ(users[0].figures, alice);
  EXPECT_EQ(users[1].figures, bob);
  EXPECT_EQ(Read("alice"), Figures{});
  EXPECT_EQ(traffic_->ReadGlobal(true), (Figures{65, 65, 4, 4, 0, 2}));
  EXPECT_EQ(traffic_->ReadGlobal(false), Figures{});

  // Counting goes on after a reset.
  SendEchoed("bob-pw", {std::string(7, 'e')});
  EXPECT_TRUE(testutil::WaitUntil([&] { return Read("bob") == Figures{7, 7, 1, 1, 0, 1}; }))
      << ::testing::PrintToString(Read("bob"));
  EXPECT_EQ(Read("alice"), Figures{});
}

}  // namespace
}  // namespace quorlane::ssmapi
