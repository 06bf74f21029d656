// The choice of the probes' source and the rules of one measurement, over
// a hand-made system: routes, interfaces, addresses and echo answers.
#include "helper/latency.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceRow;
using platform::IPv4Route;

// Addresses in these tests are raw bytes, not text: V4(10, 1, 1, 5) is a string of four bytes. A
// 16-byte string stands for IPv6, so the length alone tells the two families apart.
std::string V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; }

class FakeSystem final : public LatencySystem {
 public:
  std::vector<IPv4Route> routes;
  std::map<uint32_t, InterfaceRow> interfaces;
  std::map<std::string, std::vector<std::string>> addresses;
  // Per destination's last byte: the answers of its echoes in turn (the
  // last one repeats); an answer from another address or none at all.
  struct Answer {
    std::string from;  // empty: no reply
    std::chrono::milliseconds after{0};
  };
  std::map<uint8_t, std::vector<Answer>> answers;
  std::atomic<int> echoes{0};
  // Runs at the start of every pause between echoes.
  std::function<void()> on_pause;

  quorlane::Result<std::vector<IPv4Route>> Routes() override { return routes; }
  // An index without a row is an error, so a test must add a row for each interface that its
  // routes are meant to reach.
  quorlane::Result<InterfaceRow> Interface(uint32_t index) override {
    auto it = interfaces.find(index);
    if (it == interfaces.end()) return quorlane::Error::New("no such interface");
    return it->second;
  }
  // An unknown name gets an empty list rather than an error, because operator[] inserts one. An
  // interface without addresses therefore needs no entry.
  quorlane::Result<std::vector<std::string>> Addresses(const std::string& name) override { return addresses[name]; }
  quorlane::Result<std::string> Resolve(const std::string& host) override {
    if (host == "v6") return std::string(16, '\1');
    if (host == "unknown") return quorlane::Error::New("lookup unknown: no such host");
    return V4(10, 0, 0, static_cast<uint8_t>(std::stoi(host)));
  }
  quorlane::Result<platform::EchoReply> Echo(const platform::IPv4Bytes&, const platform::IPv4Bytes& destination,
                                             std::chrono::milliseconds) override {
    Answer answer;
    {
      // The lock covers only the choice of the answer, since answers and sent_ are shared by
      // echoes that run at the same time. Sleeping under it would put the echoes in a queue and
      // spoil the timing the tests check.
      std::lock_guard lock(mu_);
      auto& list = answers[destination[3]];
      // Turns are counted per destination. With three answers listed, turns 0, 1 and 2 use indexes
      // 0, 1 and 2, and turn 5 is clamped to 2. With no list the default Answer stays, which means
      // no reply.
      size_t turn = sent_[destination[3]]++;
      if (!list.empty()) answer = list[std::min(turn, list.size() - 1)];
    }
    // Counted before the outcome is known, so unanswered echoes are included in the totals the
    // tests compare.
    ++echoes;
    // The answer's own delay is all that decides the timing; the timeout passed by the caller is
    // ignored. A missing reply also waits this long before it fails.
    std::this_thread::sleep_for(answer.after);
    if (answer.from.empty()) return quorlane::Error::New("timed out");
    platform::EchoReply reply;
    std::copy(answer.from.begin(), answer.from.end(), reply.address.begin());
    return reply;
  }
  void Pause(std::chrono::milliseconds how_long) override {
    // The hook runs on the pausing thread and before the sleep, so whatever it does has taken
    // effect by the time the pause ends.
    if (on_pause) on_pause();
    std::this_thread::sleep_for(how_long);
  }

 private:
  std::mutex mu_;
  std::map<uint8_t, size_t> sent_;
};

InterfaceRow Row(uint32_t index, const std::string& name, uint32_t type = platform::kIfTypeEthernet) {
  // The row is up and connected unless a test clears oper_up or connected afterwards.
  return InterfaceRow{index, name, type, true, true, 0};
}

TEST(LatencySourceTest, BestPhysicalDefaultRouteAndItsAddress) {
  struct Case {
    const char* name;
    std::vector<IPv4Route> routes;
    std::vector<InterfaceRow> rows;
    std::map<std::string, std::vector<std::string>> addresses;
    std::string want;  // the source, or the error text
  };
  // Both rows get routes of cost 0 below, against 500 for eth0, so either would win if its state
  // were not looked at.
  InterfaceRow down = Row(4, "eth-down");
  down.oper_up = false;
  InterfaceRow unplugged = Row(5, "eth-unplugged");
  unplugged.connected = false;
  // A route reads as prefix length, interface index, cost. In the first case {24, 3, 0} is the
  // cheapest but has a prefix of 24, so it is no default route, and the choice falls between 35
  // and 25.
  const Case cases[] = {
      {"the lower cost wins",
       {{0, 1, 35}, {0, 2, 25}, {24, 3, 0}},
       {Row(1, "eth0"), Row(2, "wlan0"), Row(3, "eth1")},
       {{"eth0", {V4(192, 168, 1, 5)}}, {"wlan0", {V4(10, 1, 1, 5)}}},
       "10.1.1.5"},
      {"on equal costs the first route stays",
       {{0, 1, 25}, {0, 2, 25}},
       {Row(1, "eth0"), Row(2, "wlan0")},
       {{"eth0", {V4(192, 168, 1, 5)}}, {"wlan0", {V4(10, 1, 1, 5)}}},
       "192.168.1.5"},
      {"TUN, loopback, down and unplugged interfaces are skipped",
       {{0, 9, 0}, {0, 8, 0}, {0, 4, 0}, {0, 5, 0}, {0, 1, 500}},
       {Row(9, "tun0", platform::kIfTypePropVirtual), Row(8, "lo", platform::kIfTypeSoftwareLoopback), down,
        unplugged, Row(1, "eth0")},
       {{"eth0", {std::string(16, '\0'), V4(127, 0, 0, 1), V4(169, 254, 3, 3), V4(192, 168, 1, 5)}}},
       "192.168.1.5"},
      {"only a TUN default route",
       {{0, 9, 0}},
       {Row(9, "tun0", platform::kIfTypePropVirtual)},
       {},
       "no default route on a physical interface"},
      {"only a link-local address", {{0, 1, 0}}, {Row(1, "eth0")}, {{"eth0", {V4(169, 254, 7, 7)}}},
       "eth0 has no usable IPv4 address"},
      {"an IPv4-mapped address counts as IPv4",
       {{0, 1, 0}},
       {Row(1, "eth0")},
       {{"eth0", {std::string(10, '\0') + "\xff\xff" + V4(10, 2, 3, 4)}}},
       "10.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new system for each case, so that no interface or address carries over from the one
    // before.
    FakeSystem system;
    system.routes = c.routes;
    for (const auto& row : c.rows) system.interfaces[row.index] = row;
    system.addresses = c.addresses;
    auto source = PhysicalSource(system);
    // Success and failure end up in one string, which lets a single column of the table hold
    // either the dotted address or the error text.
    std::string got = source ? fmt::format("{}.{}.{}.{}", (*source)[0], (*source)[1], (*source)[2], (*source)[3])
                             : source.error().Text();
    EXPECT_EQ(got, c.want);
  }
}

class PingGatewaysTest : public ::testing::Test {
 protected:
  PingGatewaysTest() {
    system_.routes = {{0, 1, 0}};
    system_.interfaces[1] = Row(1, "eth0");
    system_.addresses["eth0"] = {V4(192, 168, 1, 5)};
  }
  FakeSystem system_;
};

TEST_F(PingGatewaysTest, BestOfThreeEchoesPerAnsweringAddress) {
  const std::string wrong = V4(10, 0, 0, 99);
  // The fastest echo is the middle one, so a result in the range from 5 ms to below 30 ms cannot
  // come from taking the first or the last.
  system_.answers[1] = {{V4(10, 0, 0, 1), 30ms}, {V4(10, 0, 0, 1), 5ms}, {V4(10, 0, 0, 1), 40ms}};
  // Answered by another address twice, then correctly.
  system_.answers[2] = {{wrong, 1ms}, {wrong, 1ms}, {V4(10, 0, 0, 2), 20ms}};
  // Hosts 3 and 4 must be left out of the table: one is only ever answered by a wrong address, the
  // other not at all.
  system_.answers[3] = {{wrong, 1ms}};
  system_.answers[4] = {{"", 0ms}};
  auto start = std::chrono::steady_clock::now();
  // The last two hosts yield a 16-byte address and a lookup error. Both are left out without
  // failing the call.
  auto table = PingGateways(quorlane::Context(), {"1", "2", "3", "4", "v6", "unknown"}, system_);
  ASSERT_TRUE(table.ok()) << table.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the addresses are probed at once";
  ASSERT_EQ(table->size(), 2u);
  EXPECT_GE(table->at("1"), 5ms);
  EXPECT_LT(table->at("1"), 30ms) << "the best echo counts";
  EXPECT_GE(table->at("2"), 20ms);
  // Hosts 1 to 4 get three echoes each, 4 x 3 = 12. Wrong and missing answers do not cut the
  // rounds short.
  EXPECT_EQ(system_.echoes, 12) << "three echoes to each IPv4 address, none to the others";
}

TEST_F(PingGatewaysTest, NoSourceFailsTheWholeMeasurement) {
  // Without routes the search for a source fails first, so no echo may be sent, even though the
  // host itself would resolve.
  system_.routes.clear();
  auto table = PingGateways(quorlane::Context(), {"1"}, system_);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().Text(), "find the physical interface: no default route on a physical interface");
  EXPECT_EQ(system_.echoes, 0);
}

TEST_F(PingGatewaysTest, CancellingStopsFurtherRounds) {
  system_.answers[1] = {{V4(10, 0, 0, 1), 200ms}};
  auto [ctx, cancel] = quorlane::Context().WithCancel();
  // Ended in the pause after the first echo: the second round had looked
  // at the context before its pause, the third finds it ended. Echoes
  // already sent are still awaited.
  system_.on_pause = [cancel = cancel] { cancel(); };
  auto table = PingGateways(ctx, {"1"}, system_);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(system_.echoes, 2);
  // The echoes sent before the end still give a result, so cancelling returns a table with the
  // host in it and not an error.
  EXPECT_EQ(table->count("1"), 1u);
}

}  // namespace
}  // namespace corvane
