// The fixture of the proxy inbound tests: an inbound on a free loopback
// port, routed by the test router, logging into a capture, and curl.
#pragma once

#include <gtest/gtest.h>

#include "core/adapter/inbound.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/protocol/test_router.h"
#include "tests/support/wait_until.h"

namespace quorlane::proxytest {

class InboundFixture : public ::testing::Test {
 protected:
  // Fills the listen settings with a free loopback port.
  void ListenOn(option::ListenOptions& listen) {
    listen.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    listen.listen_port = port_ = FreePort();
  }
  void StartInbound(Result<std::shared_ptr<adapter::Inbound>> inbound) {
    ASSERT_TRUE(inbound.ok()) << inbound.error().Text();
    inbound_ = *inbound;
    ASSERT_FALSE(inbound_->Start(adapter::StartStage::kStart));
  }
  void TearDown() override {
    if (inbound_) (void)inbound_->Close();
  }
  clashapi::testing::Output Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return clashapi::testing::RunPeer(argv, std::chrono::seconds(10));
  }
  // Waits for a log line that satisfies `match`.
  template <typename F>
  bool Logged(F match) {
    return testutil::WaitUntil([&] {
      for (const auto& line : logger_->Lines())
        if (match(line)) return true;
      return false;
    });
  }
  std::string Proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  nettest::IoThread io_;
  std::shared_ptr<DirectRouter> router_ = std::make_shared<DirectRouter>();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<adapter::Inbound> inbound_;
  uint16_t port_ = 0;
};

}  // namespace quorlane::proxytest
