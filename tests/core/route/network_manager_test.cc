// The network manager without a namespace: the route options it refuses,
// how the default route is chosen, the Wi-Fi state and the power events.
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "core/adapter/pause_manager.h"
#include "core/common/service/registry.h"
#include "core/route/network.h"
#include "platform/netlink.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/route/rule/rule_test_util.h"

namespace quorlane::route {
namespace {

using rule::testing::DecodeAs;

// A case expecting an error leaves the other requirements met, so one reason alone can be
// reported: hybrid comes with auto_detect_interface set, leaving just its clash with
// default_interface. The two fallback cases differ by that flag alone, the first refused and the
// second accepted.
TEST(NetworkManager, RefusesConflictingRouteOptions) {
  const Context options_ctx = option::testing::SectionContext();
  struct Case {
    const char* route;
    const char* error;  // "" = accepted
  } cases[] = {
      {R"({"override_android_vpn":true})", "`override_android_vpn` is only supported on Android"},
      {R"({"default_network_strategy":"hybrid","default_interface":"eth0","auto_detect_interface":true})",
       "`default_network_strategy` is conflict with `default_interface`"},
      {R"({"default_network_strategy":"fallback"})",
       "`auto_detect_interface` is required by `default_network_strategy`"},
      {R"({"default_network_strategy":"fallback","auto_detect_interface":true})", ""},
      // Linux has routing marks: the default one is kept for the dialers.
      {R"({"default_mark":7})", ""},
  };
  for (const auto& c : cases) {
    auto route = DecodeAs<option::RouteOptions>(options_ctx, c.route);
    ASSERT_TRUE(route) << c.route;
    // A fresh registry for each case keeps services registered by one manager from reaching the
    // next.
    auto manager = NewNetworkManager(service::ContextWithRegistry(Context::Background()),
                                     std::make_shared<testing::CaptureLogger>(), *route, {});
    // Success is turned into the empty string, so one comparison covers both outcomes, and error()
    // is read just when creation failed.
    EXPECT_EQ(manager ? "" : manager.error().Text(), c.error) << c.route;
  }
}

// The options are read from a manager that was never started: they come from the route section at
// construction, not from a start stage.
TEST(NetworkManager, DefaultOptionsCarryTheRouteSection) {
  const Context options_ctx = option::testing::SectionContext();
  auto route = DecodeAs<option::RouteOptions>(options_ctx, R"({
    "auto_detect_interface": true, "default_mark": 7,
    "default_domain_resolver": {"server": "local", "strategy": "ipv4_only", "client_subnet": "192.0.2.1"},
    "default_network_strategy": "fallback", "default_network_type": ["wifi", "ethernet"],
    "default_fallback_network_type": "cellular", "default_fallback_delay": "150ms"})");
  ASSERT_TRUE(route) << route.error().Text();
  auto manager = NewNetworkManager(service::ContextWithRegistry(Context::Background()),
                                   std::make_shared<testing::CaptureLogger>(), *route, {});
  ASSERT_TRUE(manager);
  const adapter::NetworkOptions o = (*manager)->DefaultOptions();
  EXPECT_EQ(o.routing_mark, 7u);
  EXPECT_EQ(o.domain_resolver, "local");
  EXPECT_EQ(o.strategy, option::DomainStrategy::kIPv4Only);
  ASSERT_TRUE(o.client_subnet);
  // The section gives a bare address. It is held as a prefix, so a single IPv4 host reads back as
  // /32.
  EXPECT_EQ(o.client_subnet->String(), "192.0.2.1/32");
  EXPECT_EQ(o.network_strategy, constant::NetworkStrategy::kFallback);
  // The list keeps the order of the section, Wi-Fi before ethernet. The extra parentheses stop the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(o.network_type, (std::vector{constant::InterfaceType::kWifi, constant::InterfaceType::kEthernet}));
  EXPECT_EQ(o.fallback_network_type, std::vector{constant::InterfaceType::kCellular});
  EXPECT_EQ(o.fallback_delay, std::chrono::milliseconds(150));
  EXPECT_TRUE((*manager)->AutoDetectInterface());
}

// An empty v4 leaves the interface without addresses, while other text becomes one address with a
// 24-bit prefix. The pointer is dereferenced, so it must not be null, and make_address throws on
// malformed text.
network::NetworkInterface Iface(int index, const char* name, uint32_t flags, unsigned arphrd, const char* v4) {
  network::NetworkInterface i;
  i.index = index;
  i.name = name;
  i.flags = flags;
  i.arphrd = arphrd;
  if (*v4) i.addresses.push_back({boost::asio::ip::make_address(v4), 24});
  return i;
}

// The 0 after the family is the prefix length, which makes this a default route. A caller that
// wants a longer prefix has to spell out the entry, as the last case of the table below does with
// 8.
corvane::platform::RouteEntry Default(int oif, uint32_t metric, uint32_t table = RT_TABLE_MAIN) {
  return {AF_INET, 0, oif, metric, table, RTN_UNICAST};
}

TEST(NetworkManager, ChoosesTheDefaultRouteWithTheLowestMetric) {
  constexpr uint32_t kRunning = IFF_UP | IFF_RUNNING;
  // Only eth0 (2) and wlan0 (3) can be chosen. corv0 has the same flags and hardware type and an
  // address too, so nothing but the name list passed to the chooser keeps it out.
  const std::vector<network::NetworkInterface> interfaces = {
      Iface(1, "lo", kRunning | IFF_LOOPBACK, ARPHRD_LOOPBACK, "127.0.0.1"),
      Iface(2, "eth0", kRunning, ARPHRD_ETHER, "10.0.0.2"),
      Iface(3, "wlan0", kRunning, ARPHRD_ETHER, "10.1.0.2"),
      Iface(4, "tun0", kRunning | IFF_POINTOPOINT, ARPHRD_NONE, "172.19.0.1"),
      Iface(5, "eth1", IFF_UP, ARPHRD_ETHER, "10.2.0.2"),  // no carrier
      Iface(6, "eth2", kRunning, ARPHRD_ETHER, ""),        // no IPv4 address
      Iface(7, "corv0", kRunning, ARPHRD_ETHER, "10.3.0.2"),
  };
  // The wanted value is an interface index, with 0 for no choice. Routes that must be skipped have
  // metric 0, so they would win if their filter failed: the tunnel's 0 beats eth0's 600, yet the
  // answer is 2. On the tie, index 3 wins by coming first in the list, although 2 is the lower
  // index.
  struct Case {
    const char* name;
    std::vector<corvane::platform::RouteEntry> routes;
    int want;
  } cases[] = {
      {"no route", {}, 0},
      {"lowest metric", {Default(2, 600), Default(3, 100)}, 3},
      {"first on a tie", {Default(3, 100), Default(2, 100)}, 3},
      {"a tunnel never, however low", {Default(4, 0), Default(2, 600)}, 2},
      {"loopback, no carrier, no IPv4", {Default(1, 0), Default(5, 0), Default(6, 0)}, 0},
      {"our own interface never", {Default(7, 0), Default(2, 50)}, 2},
      {"another table is not the main one", {Default(3, 0, 100), Default(2, 50)}, 2},
      {"a non-default route", {{AF_INET, 8, 3, 0, RT_TABLE_MAIN, RTN_UNICAST}}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseDefaultInterface(c.routes, interfaces, {"corv0"}), c.want) << c.name;
}

// Stands in for the system's Wi-Fi source. Start reports the current state at once, on the
// caller's thread, so a test can check the manager's state as soon as its Start returns.
class FakeWIFIMonitor final : public WIFIMonitor {
 public:
  explicit FakeWIFIMonitor(Callback callback) : callback_(std::move(callback)) {}
  Error Start() override {
    callback_(ssid, bssid);
    return {};
  }
  Error Close() override {
    closed = true;
    return {};
  }
  std::pair<std::string, std::string> ReadWIFIState() override { return {ssid, bssid}; }
  // The fields are stored before the callback runs, so a ReadWIFIState made from inside the
  // callback gives the same state as its arguments.
  void Change(std::string s, std::string b) {
    ssid = std::move(s);
    bssid = std::move(b);
    callback_(ssid, bssid);
  }
  // The BSSID starts in upper case without separators, so the manager has something to normalise.
  std::string ssid = "Office", bssid = "A1B2C3D4E5F6";
  bool closed = false;

 private:
  Callback callback_;
};

class FakePowerListener final : public PowerListener {
 public:
  // Inside the initialiser's parentheses the name means the parameter, which hides the member. The
  // member is public so that a test can raise power events by calling it directly.
  explicit FakePowerListener(Callback callback) : callback(std::move(callback)) {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  Callback callback;
};

// Counts the resets that reach it.
class CountingConnections final : public adapter::ConnectionManager {
 public:
  Error Start(int) override { return {}; }
  Error Close() override { return {}; }
  // Nothing is closed here. The count is how the power test sees that a reset went through.
  void CloseAll() override { ++close_all_calls; }
  int Count() const override { return 0; }
  network::Task<Error> NewConnection(Context, network::DialerPtr, network::ConnPtr, adapter::InboundContext) override {
    co_return Error{};
  }
  network::Task<Error> NewPacketConnection(Context, network::DialerPtr, network::PacketConnPtr,
                                           adapter::InboundContext) override {
    co_return Error{};
  }
  network::ConnPtr TrackConn(network::ConnPtr conn) override { return conn; }
  network::PacketConnPtr TrackPacketConn(network::PacketConnPtr conn) override { return conn; }
  std::atomic<int> close_all_calls{0};
};

class NetworkManagerStates : public ::testing::Test {
 protected:
  // The constructors are set through free functions and so outlive the fixture, while the tests'
  // lambdas capture locals by reference. Clearing them here keeps a later test from calling into a
  // stack frame that is gone.
  void TearDown() override {
    SetWIFIMonitorConstructor({});
    SetPowerListenerConstructor({});
  }
  // The pause manager is registered before the network manager is built from the same context. A
  // test that needs a further service registers it in ctx_ before calling this. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<NetworkManager> Make(const char* route_text) {
    auto route = DecodeAs<option::RouteOptions>(option::testing::SectionContext(), route_text);
    EXPECT_TRUE(route);
    service::Register<adapter::PauseManager>(ctx_, pause_);
    auto manager = NewNetworkManager(ctx_, logger_, *route, {});
    EXPECT_TRUE(manager);
    return *manager;
  }
  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<adapter::PauseManager> pause_ = std::make_shared<adapter::PauseManager>();
};

// Four reports reach the manager and two are logged. Start's A1B2C3D4E5F6 becomes
// a1:b2:c3:d4:e5:f6 and is logged; the same address already in that form compares equal and is
// silent; the first empty state logs the disconnect and the second adds nothing.
TEST_F(NetworkManagerStates, WIFIStateNormalisedAndLoggedOnChange) {
  std::shared_ptr<FakeWIFIMonitor> monitor;
  SetWIFIMonitorConstructor([&](network::Executor, WIFIMonitor::Callback callback) -> Result<std::shared_ptr<WIFIMonitor>> {
    monitor = std::make_shared<FakeWIFIMonitor>(std::move(callback));
    return std::shared_ptr<WIFIMonitor>(monitor);
  });
  // The Wi-Fi condition sits inside a logical rule, so the need for a monitor is found only if
  // nested rules are searched as well.
  auto manager = Make(R"({"rules":[{"type":"logical","mode":"and","rules":[{"wifi_ssid":"Office"}],"outbound":"x"}]})");
  EXPECT_TRUE(manager->NeedWIFIState());
  ASSERT_FALSE(manager->Start(adapter::StartStage::kPostStart));
  ASSERT_TRUE(monitor);
  EXPECT_EQ(manager->WIFIState(), (adapter::WIFIState{"Office", "a1:b2:c3:d4:e5:f6"}));
  monitor->Change("Office", "a1:b2:c3:d4:e5:f6");  // the same state again
  monitor->Change("", "");
  monitor->Change("", "");
  EXPECT_EQ(manager->WIFIState(), adapter::WIFIState{});
  EXPECT_EQ(logger_->Texts(), (std::vector<std::string>{"WIFI state changed: SSID=Office, BSSID=a1:b2:c3:d4:e5:f6",
                                                        "WIFI disconnected"}));
  ASSERT_FALSE(manager->Close());
  EXPECT_TRUE(monitor->closed);
}

TEST_F(NetworkManagerStates, WIFIMonitorOnlyWhenARuleOrRuleSetNeedsIt) {
  auto plain = Make(R"({})");
  ASSERT_FALSE(plain->Start(adapter::StartStage::kPostStart));
  // Both managers share this logger. Finding it empty here means the warning compared below can
  // only come from the second one.
  EXPECT_TRUE(logger_->Texts().empty());

  // A Wi-Fi rule inside a rule set is known once the router tells the sets.
  auto manager = Make(R"({})");
  // The set holds no rules, so the need for Wi-Fi state can come only from the metadata flag.
  // Initialize has to come before the start stage that creates the monitor.
  auto set = std::make_shared<rule::testing::MemoryRuleSet>("s", std::vector<adapter::HeadlessRulePtr>{});
  set->MutableMetadata().contains_wifi_rule = true;
  manager->Initialize({set});
  EXPECT_TRUE(manager->NeedWIFIState());
  // This machine has no Wi-Fi monitor: a warning, and the rules see nothing.
  ASSERT_FALSE(manager->Start(adapter::StartStage::kPostStart));
  EXPECT_EQ(logger_->Texts(), std::vector<std::string>{"create WIFI monitor: no wireless interfaces found"});
  EXPECT_EQ(manager->WIFIState(), adapter::WIFIState{});
}

// Each event is handled within the callback, so the checks need no waiting. Suspend pauses the
// device and resets once; the automatic resume wakes it and resets again, making two.
TEST_F(NetworkManagerStates, PowerEventsPauseWakeAndReset) {
  std::shared_ptr<FakePowerListener> listener;
  SetPowerListenerConstructor([&](network::Executor, PowerListener::Callback callback) -> Result<std::shared_ptr<PowerListener>> {
    listener = std::make_shared<FakePowerListener>(std::move(callback));
    return std::shared_ptr<PowerListener>(listener);
  });
  auto connections = std::make_shared<CountingConnections>();
  service::Register<adapter::ConnectionManager>(ctx_, connections);
  auto manager = Make(R"({})");
  ASSERT_FALSE(manager->Start(adapter::StartStage::kStart));
  ASSERT_TRUE(listener);
  listener->callback(PowerEvent::kSuspend);
  EXPECT_TRUE(pause_->IsDevicePaused());
  EXPECT_EQ(connections->close_all_calls, 1);
  listener->callback(PowerEvent::kAutomaticResume);
  EXPECT_FALSE(pause_->IsDevicePaused());
  EXPECT_EQ(connections->close_all_calls, 2);
  // The resume that follows finds the device awake and does nothing.
  listener->callback(PowerEvent::kResume);
  EXPECT_EQ(connections->close_all_calls, 2);
  ASSERT_FALSE(manager->Close());
}

// The first mark registered stays. A second, different one gets an error and does not replace it,
// so the value read back is still 0x2023.
TEST_F(NetworkManagerStates, OneAutoRedirectMark) {
  auto manager = Make(R"({})");
  ASSERT_FALSE(manager->RegisterAutoRedirectOutputMark(0x2023));
  EXPECT_EQ(manager->RegisterAutoRedirectOutputMark(0x2024).Text(), "only one auto-redirect can be configured");
  EXPECT_EQ(manager->AutoRedirectOutputMark(), 0x2023u);
}

}  // namespace
}  // namespace quorlane::route
