/*
 * Checks which stack NewStack builds for a name, with and without the option to include all
 * networks, and the exact error where it refuses. Each row of one table gives a name, the option
 * and the expected outcome.
 */
#include "core/protocol/tun/stack.h"

#include <gtest/gtest.h>

#include "core/protocol/tun/user_space_stack.h"

namespace quorlane::tun {
namespace {

TEST(TunNewStackTest, NamesGiveTheirStacks) {
  enum Kind { kSystem, kUserSpace, kRefused };
  struct Case {
    const char* name;
    bool all_networks;
    Kind kind;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"", false, kSystem},
      {"mixed", false, kSystem},
      {"system", false, kSystem},
      {"userspace", false, kUserSpace},
      {"", true, kUserSpace},
      {"userspace", true, kUserSpace},
      {"system", true, kRefused, "stack system cannot include all networks"},
      {"mixed", true, kRefused, "stack mixed cannot include all networks"},
      {"gvisor", false, kRefused, "unknown stack: gvisor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.all_networks ? " (all networks)" : ""));
    StackOptions options;
    options.include_all_networks = c.all_networks;
    auto stack = NewStack(c.name, std::move(options));
    if (c.kind == kRefused) {
      ASSERT_FALSE(stack);
      EXPECT_EQ(stack.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(stack) << stack.error().Text();
    // Whatever is not a UserSpaceStack counts as kSystem, so the rows do not tell "mixed" and
    // "system" apart.
    EXPECT_EQ(dynamic_cast<UserSpaceStack*>(stack->get()) != nullptr, c.kind == kUserSpace);
  }
}

}  // namespace
}  // namespace quorlane::tun
