// Which interfaces a network strategy dials over, and which stacks the
// factory races.
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/dialer/parallel.h"
#include "core/transport/dialer/resolve.h"

namespace quorlane::dialer {
namespace {

using constant::InterfaceType;
using constant::NetworkStrategy;

// The name follows from the index, so index 2 becomes "if2". The strategy test tells interfaces
// apart by index and type alone.
adapter::NetworkInterface Iface(int index, InterfaceType type) {
  adapter::NetworkInterface i;
  i.index = index;
  i.name = "if" + std::to_string(index);
  i.type = type;
  return i;
}

// Joins the indexes with commas in list order, so a comparison checks the order as well as the
// members. An empty list gives "", which is how the table below writes "no interface".
std::string Indexes(const std::vector<adapter::NetworkInterface>& list) {
  std::string out;
  for (const auto& i : list) out += (out.empty() ? "" : ",") + std::to_string(i.index);
  return out;
}

TEST(ChooseInterfaces, ByStrategyTypesAndDefault) {
  const std::vector<adapter::NetworkInterface> interfaces = {
      Iface(1, InterfaceType::kEthernet), Iface(2, InterfaceType::kWifi), Iface(3, InterfaceType::kCellular)};
  // A default_index of 0 stands for "no default interface", while 9 is an index that no listed
  // interface has. The two differ under kFallback: 0 makes all three interfaces primaries, 9
  // leaves the primaries empty and puts all three in the fallbacks.
  struct Case {
    const char* name;
    NetworkStrategy strategy;
    std::vector<InterfaceType> types, fallback_types;
    int default_index;
    const char* primaries;
    const char* fallbacks;
  } cases[] = {
      {"default: the default interface", NetworkStrategy::kDefault, {}, {}, 2, "2", ""},
      {"default: the given types", NetworkStrategy::kDefault, {InterfaceType::kCellular}, {}, 2, "3", ""},
      {"default: no default interface", NetworkStrategy::kDefault, {}, {}, 0, "1,2,3", ""},
      {"hybrid: everything", NetworkStrategy::kHybrid, {}, {}, 2, "1,2,3", ""},
      {"hybrid: the given types", NetworkStrategy::kHybrid, {InterfaceType::kWifi, InterfaceType::kEthernet}, {}, 2,
       "1,2", ""},
      {"fallback: default first, the rest after", NetworkStrategy::kFallback, {}, {}, 1, "1", "2,3"},
      {"fallback: no default interface", NetworkStrategy::kFallback, {}, {}, 0, "1,2,3", ""},
      {"fallback: a default interface not listed", NetworkStrategy::kFallback, {}, {}, 9, "", "1,2,3"},
      {"fallback: fallback types may overlap", NetworkStrategy::kFallback, {InterfaceType::kWifi},
       {InterfaceType::kWifi, InterfaceType::kCellular}, 1, "2", "2,3"},
  };
  for (const auto& c : cases) {
    NetworkStrategyOptions strategy;
    strategy.strategy = c.strategy;
    strategy.types = c.types;
    strategy.fallback_types = c.fallback_types;
    // Results keep the order of `interfaces`, not of the requested types: asking for Wi-Fi then
    // Ethernet still gives "1,2". In the overlap case Wi-Fi is requested in both lists, so
    // interface 2 appears as primary and as fallback, and default index 1 appears in neither
    // because types were given.
    const InterfaceChoice choice = ChooseInterfaces(strategy, interfaces, c.default_index);
    EXPECT_EQ(Indexes(choice.primaries), c.primaries) << c.name;
    EXPECT_EQ(Indexes(choice.fallbacks), c.fallbacks) << c.name;
  }
}

TEST(ResolveDialerFactory, RacesFamiliesOnlyWithoutDetourOrFastOpen) {
  const Context ctx = service::ContextWithRegistry(Context::Background());
  struct Case {
    bool fast_open;
    bool parallel;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    option::DialerOptions options;
    options.tcp_fast_open = c.fast_open;
    auto made = NewWithOptions(ctx, options, true);
    ASSERT_TRUE(made) << made.error().Text();
    // The cast gives null if the factory returned another kind of dialer, so the assertion after
    // it must come before Parallel() is called.
    auto* resolve = dynamic_cast<ResolveDialer*>(made->get());
    ASSERT_TRUE(resolve);
    EXPECT_EQ(resolve->Parallel(), c.parallel) << c.fast_open;
  }
}

}  // namespace
}  // namespace quorlane::dialer
