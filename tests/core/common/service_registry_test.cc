/*
 * Checks that a context carries services found by interface type, that a second registration
 * replaces the first, and that separate root contexts share nothing.
 */
#include "core/common/service/registry.h"

#include <gtest/gtest.h>

namespace quorlane::service {
namespace {

struct Clock {
  virtual ~Clock() = default;
  virtual int Now() const = 0;
};
struct FixedClock : Clock {
  explicit FixedClock(int v) : v(v) {}
  int Now() const override { return v; }
  int v;
};

TEST(ServiceRegistry, LookupByInterfaceAndReplace) {
  Context ctx = ContextWithRegistry(Context::Background());
  EXPECT_EQ(FromContext<Clock>(ctx), nullptr);
  // The template argument names the interface to register under, so lookups ask for Clock and not
  // for FixedClock.
  Register<Clock>(ctx, std::make_shared<FixedClock>(1));
  EXPECT_EQ(FromContext<Clock>(ctx)->Now(), 1);
  Register<Clock>(ctx, std::make_shared<FixedClock>(2));
  EXPECT_EQ(FromContext<Clock>(ctx)->Now(), 2);
  // A context that already carries a registry keeps it.
  Context same = ContextWithRegistry(ctx.WithValue(std::make_shared<int>(3)));
  EXPECT_EQ(FromContext<Clock>(same)->Now(), 2);
  EXPECT_EQ(FromContext<Clock>(ContextWithRegistry(Context::Background())), nullptr);
}

}  // namespace
}  // namespace quorlane::service
