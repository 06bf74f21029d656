// Our Hysteria client against our server over loopback QUIC, plain and
// with XPlus: the rates both hellos settle on, streams refused by the
// handler, a server that relays no UDP, and port hopping across three
// ports with the connection kept.
#include <gtest/gtest.h>

#include "core/protocol/hysteria/wire/client.h"
#include "core/protocol/hysteria/wire/server.h"
#include "tests/core/protocol/hysteria2/hy2_test_util.h"

namespace quorlane::hy2test {
namespace {

using quictest::Within;
using HyEcho = EchoHandlerFor<hysteria::ServerHandler, hysteria::UserFromContext>;

class HysteriaTest : public ::testing::TestWithParam<bool> {
 protected:
  void StartServer(bool udp = true) {
    hysteria::ServerConfig config;
    config.tls = quictest::ServerWith(pki_.leaf, {});
    config.udp_disabled = !udp;
    config.send_bps = 300000000;
    config.recv_bps = 200000000;
    if (GetParam()) config.xplus_password = "obfs secret";
    server_ = std::make_shared<hysteria::Server>(Context::Background(), nullptr, config, handler_);
    // Maps the key "key" to user id 3, the number the handler is later expected to have seen.
    server_->SetUsers({{"key", 3}});
    socket_ = quictest::LoopbackUdp(io_);
    ASSERT_FALSE(server_->Start(socket_));
  }
  hysteria::ClientConfig Config() {
    hysteria::ClientConfig config;
    config.dialer = dialer_;
    // Reads the server's bound address, so StartServer must have run; before that socket_ is null.
    config.server = socket_->LocalAddr();
    config.auth = "key";
    config.tls = quictest::ClientFor(pki_, {});
    // Send rate first, then receive rate. With the server's 300000000 and 200000000, the lower
    // value wins each way: the server sends at min(300000000, 100000000) = 100000000 and receives
    // at min(200000000, 500000000) = 200000000.
    config.rates = {500000000, 100000000};
    if (GetParam()) config.xplus_password = "obfs secret";
    return config;
  }
  std::shared_ptr<hysteria::Client> NewClient(hysteria::ClientConfig config) {
    auto c = std::make_shared<hysteria::Client>(Context::Background(), nullptr, std::move(config));
    clients_.push_back(c);
    return c;
  }
  // Clients close before the server, with a drain after each step, so pending work on the I/O
  // thread can finish while the objects it uses still exist.
  void TearDown() override {
    for (auto& c : clients_) (void)c->Close();
    io_.Drain();
    if (server_) (void)server_->Close();
    io_.Drain();
  }

  nettest::IoThread io_;
  tlstest::Pki pki_;
  std::shared_ptr<LoopbackDialer> dialer_ = std::make_shared<LoopbackDialer>();
  std::shared_ptr<HyEcho> handler_ = std::make_shared<HyEcho>();
  network::PacketConnPtr socket_;
  std::shared_ptr<hysteria::Server> server_;
  std::vector<std::shared_ptr<hysteria::Client>> clients_;
};

TEST_P(HysteriaTest, HellosSettleTheRatesAndStreamsReportRefusals) {
  StartServer();
  auto client = NewClient(Config());
  auto got = nettest::Await(io_, [&]() -> Task<Result<std::string>> {
    auto ok = co_await client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("[::1]:443"));
    if (!ok) co_return ok.error();
    auto echo = co_await EchoThrough(*ok, "hello");
    if (!echo) co_return echo.error();
    // The handler refuses port 1. The same client is used again, so this also shows that the echo
    // stream before it left the connection usable.
    auto refused = co_await client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("a.test:1"));
    // An accepted dial is turned into an error, since success here would mean the refusal was
    // lost.
    if (refused) co_return Error::New("port 1 was not refused");
    co_return *echo + "|" + refused.error().Text();
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "hello|refused here");
  // The server sends at our receive rate (under its own) and receives at
  // its own rate (under our send rate).
  EXPECT_EQ(client->ServerRates(), (hysteria::Rates{100000000, 200000000}));
  auto seen = handler_->Seen();
  // The refused stream is recorded too: the handler saw its user and address before turning it
  // down.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<int, std::string>{3, "[::1]:443"}));
  EXPECT_EQ(seen[1], (std::pair<int, std::string>{3, "a.test:1"}));
}

TEST_P(HysteriaTest, UDPIsRefusedWhenTheServerRelaysNone) {
  StartServer(false);
  auto client = NewClient(Config());
  // The refusal must come from opening the flow itself, before a datagram is sent.
  auto flow = nettest::Await(io_, [&] { return client->ListenPacket(Within(std::chrono::seconds(10))); });
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().Text(), "UDP disabled by server");
}

TEST_P(HysteriaTest, PortHoppingKeepsTheConnectionAcrossThreePorts) {
  StartServer();
  // Built from the server's bound address, so it needs the running server. The client is given
  // these three ports to hop between.
  PortRange range(socket_->LocalAddr(), 3);
  auto config = Config();
  config.hop_ports = range.Ports();
  config.hop_interval = std::chrono::milliseconds(300);
  auto client = NewClient(config);
  std::string data = nettest::Pattern(1 << 20, 23);
  auto result = nettest::Await(io_, [&]() -> Task<Result<int>> {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rounds = 0;
    // Runs for at least three seconds, about ten hop intervals of 300 ms, and goes on until all
    // three ports have carried traffic.
    while (std::chrono::steady_clock::now() < until || range.PortsUsed() < 3) {
      // Bounds the loop if a port is never chosen, so the test fails with a message and does not
      // hang.
      if (rounds > 200) co_return Error::New("the ports were not all used");
      auto conn =
          co_await client->DialConn(Within(std::chrono::seconds(10)), *network::Socksaddr::Parse("10.0.0.1:80"));
      if (!conn) co_return conn.error();
      auto echo = co_await EchoThrough(*conn, data);
      if (!echo) co_return echo.error();
      // Each round echoes 1 MiB, so data lost or mixed up during a hop shows as a difference here.
      if (*echo != data) co_return Error::New("corrupted after " + std::to_string(rounds) + " rounds");
      ++rounds;
    }
    co_return rounds;
  });
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(range.PortsUsed(), 3u);
  auto ports = range.Ports();
  // Each port the dialer recorded has to lie within the range; reaching all three is not enough if
  // others were used as well.
  for (uint16_t p : dialer_->Ports()) EXPECT_NE(std::find(ports.begin(), ports.end(), p), ports.end());
  // One stream per round reached the handler, so hopping neither lost nor repeated a request.
  EXPECT_EQ(handler_->Seen().size(), static_cast<size_t>(*result));
}

INSTANTIATE_TEST_SUITE_P(Obfuscation, HysteriaTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "XPlus" : "Plain"; });

}  // namespace
}  // namespace quorlane::hy2test
