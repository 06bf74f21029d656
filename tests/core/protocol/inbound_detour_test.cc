// Inbound detours through the real router: what one listening inbound
// accepts is handed to another inbound, which serves it as its own.
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/protocol/direct/inbound.h"
#include "core/protocol/mixed/inbound.h"
#include "core/route/conn.h"
#include "core/route/router.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/adapter/test_doubles.h"
#include "tests/core/common/listener/listener_fixture.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/route/flow_test_util.h"

namespace quorlane {
namespace {

namespace asio = boost::asio;

class InboundDetourTest : public ::testing::Test {
 protected:
  InboundDetourTest() {
    service::Register<adapter::OutboundManager>(ctx_, outbounds_);
    service::Register<adapter::InboundManager>(ctx_, inbounds_);
    service::Register<adapter::ConnectionManager>(ctx_, connections_);
    outbounds_->Add(std::make_shared<nettest::LoopbackOutbound>());
    outbounds_->SetDefault("direct");
    router_ = std::make_shared<route::Router>(ctx_, logger_);
  }
  ~InboundDetourTest() override {
    for (auto& inbound : started_) (void)inbound->Close();
    connections_->CloseAll();
    // The registry holds the managers, the inbound manager the inbounds,
    // and every inbound and the router the context, which holds the
    // registry: cleared as the instance clears it on close, or the cycle
    // outlives the test.
    ctx_.Value<service::Registry>()->Clear();
    // The relays end on their threads; nothing they held may outlive the test.
    EXPECT_TRUE(listenertest::WaitFor([&] { return network::BuffersInUse() <= buffers_before_; }));
  }
  // A direct inbound on a free loopback port whose traffic takes the
  // detour `detour`.
  std::shared_ptr<direct::Inbound> Forward(const std::string& tag, const std::string& network,
                                           const std::string& detour, const std::string& override_port = "") {
    option::DirectInboundOptions options;
    options.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
    options.network = option::NetworkList{network};
    options.detour = detour;
    options.override_address = override_port.empty() ? "" : "127.0.0.1";
    options.override_port = override_port.empty() ? 0 : static_cast<uint16_t>(std::stoi(override_port));
    auto created = direct::NewInbound(ctx_, router_, logger_, tag, options);
    EXPECT_TRUE(created.ok());
    auto inbound = std::dynamic_pointer_cast<direct::Inbound>(*created);
    inbounds_->Add(inbound);
    return inbound;
  }
  void StartAll(std::vector<std::shared_ptr<adapter::Inbound>> inbounds) {
    for (auto& inbound : inbounds) {
      ASSERT_FALSE(inbound->Start(adapter::StartStage::kStart));
      started_.push_back(inbound);
    }
  }

  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<adapter::testing::FakeOutboundManager> outbounds_ =
      std::make_shared<adapter::testing::FakeOutboundManager>();
  std::shared_ptr<adapter::testing::FakeInboundManager> inbounds_ =
      std::make_shared<adapter::testing::FakeInboundManager>();
  std::shared_ptr<route::ConnectionManager> connections_ = std::make_shared<route::ConnectionManager>();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<route::Router> router_;
  std::vector<std::shared_ptr<adapter::Inbound>> started_;
  int64_t buffers_before_ = network::BuffersInUse();
};

// A direct port whose streams go to a SOCKS inbound: the SOCKS handshake
// runs over the forwarded stream and reaches the echo server.
TEST_F(InboundDetourTest, StreamsReachTheDetourInbound) {
  proxytest::EchoServer echo;
  auto socks = mixed::NewProxyInbound("socks", ctx_, router_, logger_, "socks-in", {}, {}, false);
  inbounds_->Add(socks);
  auto forward = Forward("forward", "tcp", "socks-in");
  StartAll({forward});
  boost::system::error_code ec;
  int fd = nettest::PosixConnect(forward->Listener()->TCPListener()->local_endpoint(ec).port());
  ASSERT_GE(fd, 0);
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  request += static_cast<char>(echo.port() >> 8);
  request += static_cast<char>(echo.port() & 0xff);
  ASSERT_TRUE(nettest::WriteAll(fd, request + "through"));
  std::string got;
  nettest::ReadToEnd(fd, got, std::chrono::seconds(2));
  ::close(fd);
  EXPECT_TRUE(got.ends_with("through")) << got.size();
  EXPECT_TRUE(listenertest::WaitFor([&] {
    for (const auto& text : logger_->Texts())
      if (text == "inbound connection to 127.0.0.1:" + std::to_string(echo.port())) return true;
    return false;
  }));
}

// A UDP flow of one direct inbound handed to another, whose destination
// override then applies.
TEST_F(InboundDetourTest, PacketFlowsReachTheDetourInbound) {
  nettest::UdpEcho echo;
  auto target = Forward("to-echo", "udp", "", std::to_string(echo.addr().Port()));
  auto forward = Forward("forward", "udp", "to-echo");
  StartAll({forward});
  int fd = listenertest::UdpClient();
  ASSERT_TRUE(listenertest::SendTo(fd, forward->Listener()->UDPConn()->LocalAddr().Port(), "datagram"));
  EXPECT_EQ(listenertest::RecvOne(fd), "datagram");
  ::close(fd);
}

// The local proxy inbounds take the UDP flows a detour hands them and route
// them as their own (without, the router refuses the detour).
TEST_F(InboundDetourTest, ProxyInboundsTakePacketFlows) {
  nettest::UdpEcho echo;
  for (const std::string type : {"socks", "http", "mixed"}) {
    SCOPED_TRACE(type);
    auto proxy = mixed::NewProxyInbound(type, ctx_, router_, logger_, type + "-in", {}, {}, false);
    inbounds_->Add(proxy);
    auto forward = Forward("to-" + type, "udp", type + "-in", std::to_string(echo.addr().Port()));
    StartAll({forward});
    int fd = listenertest::UdpClient();
    ASSERT_TRUE(listenertest::SendTo(fd, forward->Listener()->UDPConn()->LocalAddr().Port(), "datagram " + type));
    EXPECT_EQ(listenertest::RecvOne(fd), "datagram " + type);
    ::close(fd);
  }
}

}  // namespace
}  // namespace quorlane
