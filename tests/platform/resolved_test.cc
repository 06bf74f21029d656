// The DNS settings and cache flushes through systemd-resolved, against a
// stand-in resolve1 on a private bus: the calls and their arguments, the
// resolver's refusals, and the skip when nothing serves resolve1.
#include "platform/resolved.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/support/fake_resolved.h"
#include "tests/support/private_bus.h"

namespace corvane::platform {
namespace {

using Call = testutil::FakeResolved::Call;

boost::asio::ip::address A(const char* text) { return boost::asio::ip::make_address(text); }

class ResolvedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
    system_bus_.Set(bus_.Address());
  }

  testutil::PrivateBus bus_;
  testutil::SystemBusAddress system_bus_;
};

TEST_F(ResolvedTest, SetsLinkServersAndFlushes) {
  testutil::FakeResolved resolved(bus_.Address());
  ASSERT_TRUE(resolved.Ready());
  auto set = SetLinkDNS(7, {A("10.7.0.2"), A("fd00:7::2")});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(*set, ResolvedOutcome::kDone);
  auto cleared = SetLinkDNS(7, {});
  ASSERT_TRUE(cleared) << cleared.error().Text();
  auto flushed = FlushDNSCaches();
  ASSERT_TRUE(flushed) << flushed.error().Text();
  EXPECT_EQ(*flushed, ResolvedOutcome::kDone);
  EXPECT_EQ(resolved.Calls(), (std::vector<Call>{{"SetLinkDNS", 7, {"10.7.0.2", "fd00:7::2"}},
                                                 {"SetLinkDNS", 7, {}},
                                                 {"FlushCaches"}}));
}

TEST_F(ResolvedTest, NothingServingResolveIsASkip) {
  // The bus runs, nobody owns resolve1's name.
  for (int pass = 0; pass < 2; ++pass) {
    auto set = SetLinkDNS(7, {A("10.7.0.2")});
    ASSERT_TRUE(set) << set.error().Text();
    EXPECT_EQ(*set, ResolvedOutcome::kNotRunning);
    auto flushed = FlushDNSCaches();
    ASSERT_TRUE(flushed) << flushed.error().Text();
    EXPECT_EQ(*flushed, ResolvedOutcome::kNotRunning);
    // Then no system bus at all.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
  }
}

TEST_F(ResolvedTest, RefusalsOfTheResolver) {
  {
    testutil::FakeResolved resolved(bus_.Address(), "org.freedesktop.DBus.Error.AccessDenied");
    ASSERT_TRUE(resolved.Ready());
    auto set = SetLinkDNS(7, {A("10.7.0.2")});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Text(), "SetLinkDNS: refused by the test");
    auto flushed = FlushDNSCaches();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().Text(), "FlushCaches: refused by the test");
  }
  // A link resolved does not know: retried a while in case resolved has not
  // seen the new link yet, then reported; clearing it needs no wait.
  testutil::FakeResolved resolved(bus_.Address(), "org.freedesktop.resolve1.NoSuchLink");
  ASSERT_TRUE(resolved.Ready());
  auto set = SetLinkDNS(7, {A("10.7.0.2")});
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(*set, ResolvedOutcome::kUnknownLink);
  const size_t tries = resolved.Calls().size();
  EXPECT_GT(tries, 1u);
  auto cleared = SetLinkDNS(7, {});
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_EQ(*cleared, ResolvedOutcome::kUnknownLink);
  EXPECT_EQ(resolved.Calls().size(), tries + 1);
}

}  // namespace
}  // namespace corvane::platform
