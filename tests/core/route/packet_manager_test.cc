/*
 * Runs the packet side of ConnectionManager against a UDP echo. A test pushes datagrams into a
 * FlowConn, the relay that Start spawned carries them through a LoopbackOutbound, and the echoed
 * bytes come back out of the same FlowConn, while a CloseCounter records how the relay ended. Idle
 * time-outs follow a manual clock, so the I/O thread has to be drained before the clock moves, or
 * activity would be noted at the wrong time. One test needs no flow and checks the choice of
 * time-out by itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <mutex>

#include "core/common/network/errors.h"
#include "core/common/network/idle.h"
#include "core/route/conn.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/route/flow_test_util.h"
#include "tests/support/spawn_relay.h"
#include "tests/support/wait_until.h"

namespace quorlane::route {
namespace {

namespace asio = boost::asio;
using namespace nettest;
using namespace std::chrono_literals;
using network::Socksaddr;

// Notes how a flow ended. Calls are counted, not just flagged, so that a second report for the
// same flow shows up. The handler holds a raw pointer to the counter, which must therefore outlive
// the relay.
struct CloseCounter {
  std::atomic<int> calls{0};
  std::mutex mu;
  Error first;
  adapter::CloseHandlerFunc Handler() {
    return [this](Error err) {
      std::lock_guard lock(mu);
      // The old count decides, so a later report can't replace the first error. The count rises
      // before the error is stored; tests that read `first` drain the I/O thread after WaitCalled
      // for that reason.
      if (calls++ == 0) first = err;
    };
  }
  bool WaitCalled() {
    return testutil::WaitUntil([&] { return calls > 0; });
  }
};

class PacketFixture : public ::testing::Test {
 protected:
  // The lambda borrows the arguments and `flow` by reference, which works because Run waits for
  // the coroutine to finish. The spawned relay goes on after that, and the caller gets the flow to
  // feed it.
  std::shared_ptr<FlowConn> Start(adapter::InboundContext md, adapter::CloseHandlerFunc on_close) {
    auto flow = std::make_shared<FlowConn>(io_.executor());
    io_.Run([&]() -> network::Task<void> {
      testutil::SpawnRelay(co_await asio::this_coro::executor,
                           manager_.NewPacketConnection(Context::Background(), outbound_, flow, md), on_close);
    });
    return flow;
  }

  // Members are destroyed in reverse order, so the I/O thread outlives the manager, the outbound
  // and the echo below it.
  IoThread io_;
  // Has to stand before manager_, whose initializer reads it.
  std::shared_ptr<network::ManualClock> clock_ = network::ManualClock::Make();
  ConnectionManager manager_{ConnectionManagerOptions{.log = nullptr, .clock = clock_, .tls_fragment = nullptr}};
  std::shared_ptr<LoopbackOutbound> outbound_ = std::make_shared<LoopbackOutbound>();
  UdpEcho echo_;
};

// Datagrams of every size reach the peer intact and the replies come back
// from the address the client used: a domain stays a domain unless
// unmapping is off, and a rewritten destination is translated back.
TEST_F(PacketFixture, RelaysAndTranslatesAddresses) {
  const Socksaddr echo = echo_.addr();
  const Socksaddr domain = Socksaddr::FromFqdn("echo.test", echo.Port());
  const Socksaddr original(asio::ip::make_address("10.9.8.7"), 53);
  struct Case {
    const char* name;
    size_t size;
    Socksaddr destination;
    // Fills destination_addresses with the echo's address, so that the name echo.test leads
    // somewhere.
    bool resolve;
    bool disable_unmapping;
    bool udp_connect;
    // Left empty when the destination was not rewritten.
    Socksaddr route_original;
    Socksaddr want_source;
    Socksaddr send_to;
  };
  const Case cases[] = {
      {"1 byte", 1, echo, false, false, false, {}, echo, echo},
      {"1400 bytes", 1400, echo, false, false, false, {}, echo, echo},
      {"65000 bytes", 65000, echo, false, false, false, {}, echo, echo},
      {"domain kept", 100, domain, true, false, false, {}, domain, domain},
      {"domain unmapping off", 100, domain, true, true, false, {}, echo, domain},
      {"connected socket", 100, domain, true, false, true, {}, domain, domain},
      {"rewritten destination", 100, echo, false, false, false, original, original, original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter::InboundContext md;
    md.EditIdentity().network = constant::Network::kUDP;
    md.destination = c.destination;
    md.udp_disable_domain_unmapping = c.disable_unmapping;
    md.udp_connect = c.udp_connect;
    md.route_original_destination = c.route_original;
    if (c.resolve) md.destination_addresses = {echo.Addr()};
    CloseCounter closed;
    auto flow = Start(md, closed.Handler());
    const std::string payload = Pattern(c.size, 7);
    flow->Push(payload, c.send_to);
    ASSERT_TRUE(flow->WaitReply());
    auto [got, source] = flow->Reply();
    // A plain truth check keeps a mismatch from printing up to 65000 bytes.
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(source, c.want_source) << source.String();
    (void)flow->Close();
    ASSERT_TRUE(closed.WaitCalled());
    // Lets a second close report that is still queued arrive before the count is checked.
    io_.Drain();
    EXPECT_EQ(closed.calls.load(), 1);
  }
}

TEST_F(PacketFixture, ListenFailureNamesOutbound) {
  outbound_->fail = true;
  adapter::InboundContext md;
  md.destination = echo_.addr();
  CloseCounter closed;
  // No datagram is pushed: the listen error alone has to end the relay.
  Start(md, closed.Handler());
  ASSERT_TRUE(closed.WaitCalled());
  io_.Drain();
  EXPECT_EQ(closed.first.Text(), "listen packet connection using outbound/direct[direct]: connection refused by test");
}

TEST(PacketIdleTimeout, ByPortProtocolAndOption) {
  struct Case {
    uint16_t port;
    const char* protocol;
    std::chrono::nanoseconds own;
    std::chrono::nanoseconds want;
  };
  // The flow's own time-out wins (port 53 with 60 s gives 60 s), then the protocol (443 gives 30
  // s, but 10 s with "dns"), then the port. With none of them, as for 5000, the result is 0.
  const Case cases[] = {
      {53, "", 0s, 10s},       {123, "", 0s, 10s},    {3478, "", 0s, 10s}, {443, "", 0s, 30s},
      {5000, "dtls", 0s, 30s}, {443, "dns", 0s, 10s}, {5000, "", 0s, 0s},  {53, "", 60s, 60s},
  };
  for (const auto& c : cases) {
    adapter::InboundContext md;
    md.destination = Socksaddr(asio::ip::make_address("192.0.2.1"), c.port);
    md.protocol = c.protocol;
    md.udp_timeout = c.own;
    EXPECT_EQ(PacketIdleTimeout(md), c.want) << c.port << " " << c.protocol;
  }
}

// With an injected clock: a flow closes once it was idle for its time-out,
// activity pushes that moment on, and a flow without one stays open.
TEST_F(PacketFixture, IdleTimeoutClosesFlow) {
  struct Case {
    uint16_t port;
    const char* protocol;
    std::chrono::seconds timeout;  // 0: none
  };
  const Case cases[] = {{53, "", 10s}, {443, "", 30s}, {5000, "dtls", 30s}, {5000, "", 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    adapter::InboundContext md;
    md.destination = echo_.addr();
    // The port selects the time-out; the datagrams still go to the echo.
    md.destination = Socksaddr(asio::ip::make_address("127.0.0.1"), c.port);
    md.protocol = c.protocol;
    CloseCounter closed;
    auto flow = Start(md, closed.Handler());
    if (c.timeout == 0s) {
      clock_->Advance(1h);
      io_.Drain();
      EXPECT_EQ(closed.calls.load(), 0);
      (void)flow->Close();
      // The handler points into `closed`, so the relay has to end before this iteration does.
      ASSERT_TRUE(closed.WaitCalled());
      io_.Drain();
      continue;
    }
    clock_->Advance(c.timeout - 1s);
    io_.Drain();
    EXPECT_EQ(closed.calls.load(), 0);
    // A datagram restarts the wait.
    flow->Push("x", echo_.addr());
    ASSERT_TRUE(flow->WaitReply());
    // The reply's activity must be noted at the present time; otherwise the next advance could
    // count from the wrong moment.
    io_.Drain();
    clock_->Advance(c.timeout - 1s);
    io_.Drain();
    EXPECT_EQ(closed.calls.load(), 0);
    // For port 53 the clock went 9 s, then a datagram, then 9 s more: 18 s in total, past the
    // first deadline, yet still open. This last second makes it 10 s since the datagram.
    clock_->Advance(1s);
    ASSERT_TRUE(closed.WaitCalled());
    io_.Drain();
    EXPECT_TRUE(closed.first.Is(ErrTimeout())) << closed.first.Text();
  }
  io_.Drain();
  EXPECT_EQ(network::LiveIdleTimers(), 0);
}

// Many short flows leave no socket, descriptor, timer or buffer behind once
// their time-outs pass.
TEST_F(PacketFixture, ChurnLeavesNothingBehind) {
  // Taken after the fixture is built, so its own thread and sockets are part of the baseline.
  const int fds_before = CountFds();
  const std::string fd_list_before = ListFds();
  const int64_t sockets_before = network::OpenSockets();
  // Twenty rounds of 500, which bounds how many sockets are open at once.
  constexpr int kFlows = 10000, kBatch = 500;
  int replied = 0, closed_total = 0;
  for (int done = 0; done < kFlows; done += kBatch) {
    std::vector<std::shared_ptr<FlowConn>> flows;
    std::vector<std::unique_ptr<CloseCounter>> closes;
    for (int i = 0; i < kBatch; ++i) {
      adapter::InboundContext md;
      md.destination = echo_.addr();
      md.udp_timeout = 10s;
      // Held by pointer because handlers keep the counter's address, which must not change as the
      // vector grows.
      closes.push_back(std::make_unique<CloseCounter>());
      flows.push_back(Start(md, closes.back()->Handler()));
      flows.back()->Push("ping", echo_.addr());
    }
    for (auto& f : flows) replied += f->WaitReply();
    io_.Drain();  // the copies note the replies' activity before time moves
    clock_->Advance(10s);
    for (auto& c : closes) closed_total += c->WaitCalled();
    io_.Drain();
    for (auto& c : closes) EXPECT_EQ(c->calls.load(), 1);
  }
  EXPECT_EQ(replied, kFlows);
  EXPECT_EQ(closed_total, kFlows);
  io_.Drain();
  io_.TrimPools();
  EXPECT_EQ(network::LiveIdleTimers(), 0);
  EXPECT_EQ(network::OpenSockets(), sockets_before);
  EXPECT_EQ(network::BuffersInUse(), 0);
  EXPECT_EQ(CountFds(), fds_before) << fd_list_before << "\n" << ListFds();
}

}  // namespace
}  // namespace quorlane::route
