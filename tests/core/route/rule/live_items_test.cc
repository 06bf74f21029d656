// Rule items over live state: they answer what the network manager and
// the controller report at the moment of the match.
#include <gtest/gtest.h>

#include "core/adapter/clash_server.h"
#include "core/route/rule/live_items.h"
#include "tests/core/route/rule/rule_test_util.h"

namespace quorlane::rule {
namespace {

using testing::DecodeAs;

// Both fields are public so that a test can set them directly. The getters copy the fields out on
// every call, so a change made between two matches is seen by the next one.
class FakeMonitor final : public adapter::InterfaceMonitor {
 public:
  std::optional<adapter::NetworkInterface> default_interface;
  std::vector<std::string> mine;
  std::optional<adapter::NetworkInterface> DefaultInterface() const override { return default_interface; }
  std::vector<std::string> MyInterfaces() const override { return mine; }
};

// Stands in for the platform's network state. The default interface is read through the monitor,
// so both ways of asking for it give the same answer and a test sets it in one place only.
class FakeNetwork final : public adapter::NetworkManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() const override {
    return monitor->default_interface;
  }
  std::vector<adapter::NetworkInterface> NetworkInterfaces() const override { return interfaces; }
  std::vector<adapter::NetworkInterface> Interfaces() const override { return interfaces; }
  std::shared_ptr<adapter::InterfaceMonitor> InterfaceMonitor() const override { return monitor; }
  adapter::WIFIState WIFIState() const override { return wifi; }

  std::vector<adapter::NetworkInterface> interfaces;
  // Kept as the concrete fake so tests can write its fields; InterfaceMonitor() hands the same
  // object out as the base type. DefaultNetworkInterface() dereferences it, so it must stay
  // non-null.
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  adapter::WIFIState wifi;
};

// Only the mode matters here. It is capitalised so that a rule written in lower case proves the
// comparison folds case. The connection hooks return what they are given.
class FakeController final : public adapter::ClashServer {
 public:
  std::string Mode() const override { return "Global"; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  network::ConnPtr RoutedConnection(const Context&, network::ConnPtr c, std::shared_ptr<adapter::InboundContext>,
                                    adapter::RulePtr, std::shared_ptr<adapter::Outbound>) override {
    return c;
  }
  network::PacketConnPtr RoutedPacketConnection(const Context&, network::PacketConnPtr c,
                                                std::shared_ptr<adapter::InboundContext>, adapter::RulePtr,
                                                std::shared_ptr<adapter::Outbound>) override {
    return c;
  }
};

adapter::NetworkInterface Interface(std::string name, constant::InterfaceType type, std::vector<const char*> prefixes) {
  adapter::NetworkInterface i;
  i.name = std::move(name);
  i.type = type;
  // The parse result is dereferenced without a check, so every prefix passed in must be a valid
  // literal.
  for (const char* p : prefixes) i.addresses.push_back(*option::ParsePrefix(p));
  return i;
}

TEST(LiveItems, AnswerWhatTheManagerReports) {
  auto network = std::make_shared<FakeNetwork>();
  network->interfaces = {Interface("eth0", constant::InterfaceType::kEthernet, {"192.168.1.10/24"}),
                         Interface("tun0", constant::InterfaceType::kEthernet, {"172.19.0.1/30"})};
  network->monitor->mine = {"tun0"};
  // This is a copy: marking it expensive on the next line leaves the eth0 entry in the interface
  // list unchanged.
  network->monitor->default_interface = network->interfaces[0];
  network->monitor->default_interface->expensive = true;
  network->wifi = {"home", "aa:bb:cc:dd:ee:ff"};
  Context ctx = option::testing::SectionContext();
  // Both fakes are registered under their interface types, before any rule is built from this
  // context.
  service::Register<adapter::NetworkManager>(ctx, std::static_pointer_cast<adapter::NetworkManager>(network));
  service::Register<adapter::ClashServer>(
      ctx, std::static_pointer_cast<adapter::ClashServer>(std::make_shared<FakeController>()));
  struct Case {
    const char* name;
    const char* rule;
    bool want;
  } cases[] = {
      {"network type", R"({"network_type":["wifi","ethernet"]})", true},
      {"network type miss", R"({"network_type":"cellular"})", false},
      {"expensive", R"({"network_is_expensive":true})", true},
      {"constrained", R"({"network_is_constrained":true})", false},
      {"ssid", R"({"wifi_ssid":"home"})", true},
      {"bssid bare digits", R"({"wifi_bssid":"AABBCCDDEEFF"})", true},
      {"interface address one of two prefixes", R"({"interface_address":{"eth0":["10.0.0.0/8","192.168.1.0/24"]}})",
       true},
      {"interface address missing name", R"({"interface_address":{"eth0":"192.168.1.0/24","wlan9":"10.0.0.0/8"}})",
       false},
      {"host address inside subnet", R"({"default_interface_address":"192.168.1.77"})", true},
      {"default address needs both", R"({"default_interface_address":["192.168.1.0/24","10.0.0.0/8"]})", false},
      {"own tun ignored", R"({"network_interface_address":{"ethernet":"172.19.0.0/16"}})", false},
      {"network interface address", R"({"network_interface_address":{"ethernet":"192.168.0.0/16"}})", true},
      {"clash mode folds case", R"({"clash_mode":"global"})", true},
  };
  // Each case takes the whole path from JSON to options to rule, then Start, then Match. The
  // ASSERTs end the test at the first case that cannot be built or started, since its match result
  // would mean nothing.
  for (const auto& c : cases) {
    auto options = DecodeAs<option::Rule>(ctx, c.rule);
    ASSERT_TRUE(options) << c.name << ": " << options.error().Text();
    auto rule = NewRule(ctx, nullptr, *options, false);
    ASSERT_TRUE(rule) << c.name << ": " << rule.error().Text();
    ASSERT_FALSE((*rule)->Start()) << c.name;
    // Left empty, so a true answer can come only from the registered services and not from the
    // connection.
    adapter::InboundContext m;
    EXPECT_EQ((*rule)->Match(m), c.want) << c.name;
  }
  auto text =
      NewRule(ctx, nullptr,
              *DecodeAs<option::Rule>(ctx, R"({"interface_address":{"eth0":["10.0.0.1","192.168.0.0/16"]}})"), false);
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)->String(), "interface_address=[eth0=10.0.0.1/32,192.168.0.0/16]");
}

// Missing services are not an error: these rules build and start, and simply answer false.
TEST(LiveItems, WithoutServicesNothingMatches) {
  const Context ctx = option::testing::SectionContext();
  for (const char* json : {R"({"clash_mode":"direct"})", R"({"wifi_ssid":"x"})", R"({"network_type":"wifi"})"}) {
    auto rule = NewRule(ctx, nullptr, *DecodeAs<option::Rule>(ctx, json), false);
    ASSERT_TRUE(rule);
    ASSERT_FALSE((*rule)->Start());
    adapter::InboundContext m;
    EXPECT_FALSE((*rule)->Match(m)) << json;
  }
  // Here the failure comes at Start rather than at construction: the rule is built with an
  // outbound name that nothing provides, and the lookup reports it by name.
  auto preferred = NewRule(ctx, nullptr, *DecodeAs<option::Rule>(ctx, R"({"preferred_by":"x"})"), false);
  ASSERT_TRUE(preferred);
  EXPECT_EQ((*preferred)->Start().Text(), "outbound not found: x");
}

}  // namespace
}  // namespace quorlane::rule
