// Sniffing behind the local proxy port: the mixed inbound routed by the
// rule router, whose sniffed HTTP host picks the outbound. A SOCKS client
// sends nothing before its reply, so the reply must come before the sniff;
// an HTTP CONNECT client has its reply at once, as before.
#include <gtest/gtest.h>

#include "core/protocol/mixed/inbound.h"
#include "core/route/sniffers.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/route/router_fixture.h"

namespace quorlane {
namespace {

using namespace route::routertest;

class ProxySniffTest : public RouterTest {
 protected:
  ProxySniffTest() {
    route::RegisterSniffers();
    // Only the sniffed host leads to the loopback outbound; anything else
    // takes an outbound that fails every dial. A sniff that waited for the
    // client's bytes would wait 10 s.
    outbounds_->Add(std::make_shared<adapter::testing::PlainOutbound>("unused"));
    outbounds_->SetDefault("unused");
    MakeRuleRouter({R"({"action":"sniff","sniffer":["http"],"timeout":"10s"})",
                    R"({"domain":"sniffed.test","outbound":"direct"})"});
    option::HTTPMixedInboundOptions options;
    options.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
    options.listen_port = port_ = proxytest::FreePort();
    auto inbound = mixed::NewInbound(ctx_, router_, logger_, "mixed-in", options);
    EXPECT_TRUE(inbound.ok());
    if (inbound.ok()) inbound_ = *inbound;
    EXPECT_FALSE(inbound_ && inbound_->Start(adapter::StartStage::kStart));
  }
  ~ProxySniffTest() override {
    if (inbound_) (void)inbound_->Close();
  }
  std::string Proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<adapter::Inbound> inbound_;
  uint16_t port_ = 0;
};

// curl over every proxy protocol of the port reaches the server by the rule
// of the sniffed host, well before the sniff time-out would end.
TEST_F(ProxySniffTest, SniffedHostRoutesEveryProxyProtocol) {
  proxytest::EchoServer echo(true);
  const std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/sniffed";
  const std::vector<std::vector<std::string>> cases = {
      {"--socks5", Proxy()},
      {"--socks4", Proxy()},
      {"-x", "http://" + Proxy(), "--proxytunnel"},
  };
  for (auto args : cases) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), {"curl", "-s", "-S", "--max-time", "5", "-H", "Host: sniffed.test"});
    args.push_back(url);
    auto out = clashapi::testing::RunPeer(args, std::chrono::seconds(10));
    EXPECT_EQ(out.exit_code, 0) << out.out;
    EXPECT_NE(out.out.find("GET /sniffed HTTP/1.1"), std::string::npos) << out.out;
  }
  EXPECT_EQ(tracker_->routed.load(), 3);
  EXPECT_EQ(tracker_->outbound_tag, "direct");
  EXPECT_TRUE(Logged("sniffed protocol: http, domain: sniffed.test"));
}

// The SOCKS client was told of success before the sniff; when the outbound
// then cannot be opened, the connection is reset, not ended.
TEST_F(ProxySniffTest, DialFailureAfterTheEarlyReplyResetsTheClient) {
  const uint16_t closed_port = proxytest::FreePort();
  int fd = PosixConnect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, std::string("\x05\x01\x00", 3)));
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request += static_cast<char>(closed_port >> 8);
  request += static_cast<char>(closed_port & 0xff);
  ASSERT_TRUE(WriteAll(fd, request));
  // The method choice, then the reply with an IPv4 address.
  char reply[12] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::recv(fd, reply, 2, MSG_WAITALL), 2);
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no reply before the sniff";
  ASSERT_EQ(::recv(fd, reply + 2, 10, MSG_WAITALL), 10);
  EXPECT_EQ(std::string(reply, 4), std::string("\x05\x00\x05\x00", 4)) << "the success reply comes first";
  ASSERT_TRUE(WriteAll(fd, "GET / HTTP/1.1\r\nHost: sniffed.test\r\n\r\n"));
  std::string rest;
  errno = 0;
  EXPECT_FALSE(ReadToEnd(fd, rest, std::chrono::seconds(5)));
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(rest, "");
  ::close(fd);
  EXPECT_EQ(tracker_->outbound_tag, "direct") << "the sniffed host chose the outbound that failed";
}

}  // namespace
}  // namespace quorlane
