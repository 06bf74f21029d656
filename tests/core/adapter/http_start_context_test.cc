/*
 * Exercises a start context that hands out one HTTP client per detour tag, and the dialing of such
 * a client. Closing the context closes the multiplexed connections its clients hold, without
 * dropping the clients. Fake outbounds record the dials, so no real network is used.
 */
#include "core/adapter/http_start_context.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "tests/core/adapter/test_doubles.h"

namespace quorlane::adapter {
namespace {

// Counts its closes, so a test can tell a connection closed once from one closed twice or missed.
struct CountingMultiplexed final : HTTPClient::Multiplexed {
  void CloseIdleConnections() override { ++closes; }
  int closes = 0;
};

TEST(HTTPStartContext, OneClientPerDetourClosedTogether) {
  auto start = NewHTTPStartContext(Context());
  auto dialer_a = std::make_shared<testing::FakeOutbound>("a", "");
  auto dialer_b = std::make_shared<testing::FakeOutbound>("b", "");
  auto by_default = start->HTTPClient("", dialer_a);
  auto again = start->HTTPClient("", dialer_b);  // cached: the first dialer stays
  auto detoured = start->HTTPClient("proxy", dialer_b);
  EXPECT_EQ(by_default, again);
  EXPECT_EQ(by_default->Dialer(), dialer_a);
  EXPECT_NE(detoured, by_default);
  EXPECT_EQ(detoured->Dialer(), dialer_b);

  auto kept1 = std::make_shared<CountingMultiplexed>();
  auto kept2 = std::make_shared<CountingMultiplexed>();
  // The same host and port go into both clients, so the lookup below shows that each keeps
  // connections of its own.
  by_default->KeepMultiplexed("example.org:443", kept1);
  detoured->KeepMultiplexed("example.org:443", kept2);
  EXPECT_EQ(detoured->FindMultiplexed("example.org:443"), kept2);
  EXPECT_EQ(detoured->FindMultiplexed("rules.example:443"), nullptr);

  start->Close();
  EXPECT_EQ(kept1->closes, 1);
  EXPECT_EQ(kept2->closes, 1);
  // Closed ones are forgotten: the next download dials afresh.
  EXPECT_EQ(detoured->FindMultiplexed("example.org:443"), nullptr);
  // The clients stay cached after Close.
  EXPECT_EQ(start->HTTPClient("proxy", dialer_a), detoured);
}

TEST(HTTPClient, DialsParsedAddressesThroughItsDialer) {
  auto dialer = std::make_shared<testing::FakeOutbound>("d", "");
  HTTPClient client(Context(), dialer);
  // Empty until the coroutine fills them; io.run returns once it has ended, and the ASSERT_TRUE
  // then shows that both dials came back.
  std::optional<Result<network::ConnPtr>> ok, bad;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> network::Task<void> {
        ok.emplace(co_await client.DialContext(Context(), "[2001:db8::1]:8443"));
        bad.emplace(co_await client.DialContext(Context(), "no-port"));
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(ok && bad);
  EXPECT_EQ(ok->error().Text(), "fake dial");
  EXPECT_EQ(bad->error().Text(), "invalid address: no-port");
  // One entry for two calls: the address without a port is refused before the dialer is reached.
  EXPECT_EQ(dialer->dialed, std::vector<std::string>{"tcp [2001:db8::1]:8443"});
  // No certificate store in the context: the system's roots.
  EXPECT_EQ(client.RootPool(), nullptr);
}

}  // namespace
}  // namespace quorlane::adapter
