#include "core/experimental/deprecated/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/experimental/deprecated/notes.h"

namespace quorlane::deprecated {
namespace {

class MockManager : public Manager {
 public:
  MOCK_METHOD(void, ReportDeprecated, (Note note), (override));
};

MATCHER_P(NoteNamed, name, "") { return arg.name == name; }

TEST(DeprecatedReport, ReachesTheRegisteredManager) {
  Context ctx = service::ContextWithRegistry(Context::Background());
  auto manager = std::make_shared<MockManager>();
  service::Register<Manager>(ctx, manager);
  {
    ::testing::InSequence order;
    EXPECT_CALL(*manager, ReportDeprecated(NoteNamed("legacy-dns-transport")));
    EXPECT_CALL(*manager, ReportDeprecated(NoteNamed("missing-domain-resolver")));
  }
  Report(ctx, kLegacyDNSTransport);
  // A context derived from the core's context reaches the same manager.
  auto [child, cancel] = ctx.WithCancel();
  Report(child, kMissingDomainResolver);
  cancel();
}

TEST(DeprecatedReport, WithoutManagerDoesNothing) {
  // No registry at all, and a registry without a manager.
  Report(Context::Background(), kLegacyDNSTransport);
  Context ctx = service::ContextWithRegistry(Context::Background());
  Report(ctx, kLegacyDNSTransport);
  // A manager registered later sees only what comes after it.
  auto manager = std::make_shared<MockManager>();
  EXPECT_CALL(*manager, ReportDeprecated(NoteNamed("legacy-domain-strategy-options")));
  service::Register<Manager>(ctx, manager);
  Report(ctx, kLegacyDomainStrategyOptions);
}

}  // namespace
}  // namespace quorlane::deprecated
