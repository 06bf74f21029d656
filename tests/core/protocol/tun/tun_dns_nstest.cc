// The TUN device's DNS settings through a stand-in systemd-resolved on a
// private bus, in a namespace of the test's own: the servers the adapter
// gets, the cache flushes around the routes, a refusal that fails the
// start and leaves no device, and the logged skip without a resolver. A
// resolver in another network namespace (where interface numbers name other
// interfaces) is never given this one's servers.

#include <cstdlib>
#include <optional>

#include <unistd.h>

#include "platform/resolved.h"
#include "platform/tun.h"
#include "tests/support/fake_resolved.h"
#include "tests/support/netns.h"
#include "tests/support/private_bus.h"

namespace corvane::platform {
namespace {

using Call = testutil::FakeResolved::Call;

class TunDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
    system_bus_.Set(bus_.Address());
  }
  TunOptions Options(bool auto_route) {
    TunOptions options;
    options.name = "qtundns0";
    options.inet4_address = {{boost::asio::ip::make_address("10.7.0.1"), 30}};
    options.inet6_address = {{boost::asio::ip::make_address("fd00:7::1"), 126}};
    options.auto_route = auto_route;
    options.notice = [this](bool warning, const std::string& text) {
      notices_.push_back((warning ? "warn: " : "") + text);
    };
    return options;
  }

  testutil::PrivateBus bus_;
  testutil::SystemBusAddress system_bus_;
  std::vector<std::string> notices_;
};

TEST_F(TunDNSTest, AutoRouteSetsServersAndFlushesAroundTheRoutes) {
  testutil::FakeResolved resolved(bus_.Address());
  ASSERT_TRUE(resolved.Ready());
  auto device = TunDevice::Open(Options(true));
  ASSERT_TRUE(device) << device.error().Text();
  const int index = (*device)->Index();
  EXPECT_EQ(resolved.Calls(), (std::vector<Call>{{"SetLinkDNS", index, {"10.7.0.2", "fd00:7::2"}}}));
  ASSERT_FALSE((*device)->Start());
  EXPECT_FALSE((*device)->Close());
  EXPECT_EQ(resolved.Calls(), (std::vector<Call>{{"SetLinkDNS", index, {"10.7.0.2", "fd00:7::2"}},
                                                 {"FlushCaches"},
                                                 {"FlushCaches"}}));
  EXPECT_EQ(notices_, (std::vector<std::string>{"DNS server 10.7.0.2 of qtundns0 set through systemd-resolved",
                                                "DNS server fd00:7::2 of qtundns0 set through systemd-resolved"}));
}

TEST_F(TunDNSTest, WithoutAutoRouteTheServersAreCleared) {
  testutil::FakeResolved resolved(bus_.Address());
  ASSERT_TRUE(resolved.Ready());
  auto device = TunDevice::Open(Options(false));
  ASSERT_TRUE(device) << device.error().Text();
  ASSERT_FALSE((*device)->Start());
  const int index = (*device)->Index();
  EXPECT_FALSE((*device)->Close());
  EXPECT_EQ(resolved.Calls(), (std::vector<Call>{{"SetLinkDNS", index, {}}}));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(TunDNSTest, RefusedServersFailTheStartAndLeaveNoDevice) {
  testutil::FakeResolved resolved(bus_.Address(), "org.freedesktop.DBus.Error.AccessDenied");
  ASSERT_TRUE(resolved.Ready());
  auto device = TunDevice::Open(Options(true));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().Text(), "set ipv4 dns: SetLinkDNS: refused by the test");
  EXPECT_FALSE(testutil::Sh("ip link show qtundns0 >/dev/null 2>&1"));
}

TEST_F(TunDNSTest, WithoutResolverTheServersAreLoggedAndSkipped) {
  auto device = TunDevice::Open(Options(true));
  ASSERT_TRUE(device) << device.error().Text();
  ASSERT_FALSE((*device)->Start());
  EXPECT_FALSE((*device)->Close());
  EXPECT_EQ(notices_,
            (std::vector<std::string>{"DNS server 10.7.0.2 of qtundns0 not set: systemd-resolved is not running",
                                      "DNS server fd00:7::2 of qtundns0 not set: systemd-resolved is not running"}));
}

TEST(ResolvedNamespaceTest, OnlyAResolverInOurNamespaceSetsLinks) {
  REQUIRE_NETNS();
  EXPECT_TRUE(SameNetworkNamespace(::getpid()));
  // The machine's first process stays in the namespace this test left.
  EXPECT_FALSE(SameNetworkNamespace(1));
  EXPECT_FALSE(SameNetworkNamespace(0x7ffffff0));
}

}  // namespace
}  // namespace corvane::platform
