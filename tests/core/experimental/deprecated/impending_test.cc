#include <gtest/gtest.h>

#include "core/experimental/deprecated/note.h"
#include "core/experimental/deprecated/notes.h"

namespace quorlane::deprecated {
namespace {

struct ImpendingCase {
  const char* running;
  bool want;
};

TEST(NoteImpending, AgainstRunningVersions) {
  // kLegacyDNSTransport is scheduled for removal in 1.14.0.
  const ImpendingCase cases[] = {
      {"1.13.5", true},
      {"1.14.0", true},
      {"1.14.9", true},
      {"1.12.0", false},  // two minor versions ahead
      {"1.0.0", false},
      {"1.15.0-beta.1", true},  // past the removal, but a pre-release
      {"1.15.0-alpha2", true},
      {"2.13.0", true},  // major numbers are not compared
      {"1.13", true},    // shorthands are valid versions
      {"1", false},
      {"unknown", false},  // not a version: never impending
      {"1.13.05", false},
      {"", false},
  };
  for (const ImpendingCase& c : cases) {
    EXPECT_EQ(kLegacyDNSTransport.ImpendingFor(c.running), c.want) << '"' << c.running << '"';
  }
}

TEST(NoteImpending, NothingIsImpendingInThisCore) {
  for (const Note* note : {&kLegacyDNSTransport, &kLegacyDNSFakeIPOptions, &kOutboundDNSRuleItem,
                           &kMissingDomainResolver, &kLegacyDomainStrategyOptions}) {
    EXPECT_FALSE(note->Impending()) << note->name;
  }
}

TEST(NoteImpending, NoScheduledRemovalIsNeverImpending) {
  Note note = kLegacyDNSTransport;
  note.scheduled_version.clear();
  // Not even where a scheduled version would abort.
  for (const char* running : {"1.13.5", "1.15.0", "9.99.0"}) {
    EXPECT_FALSE(note.ImpendingFor(running)) << running;
  }
}

TEST(NoteImpendingDeathTest, ReleasedCorePastTheRemovalAborts) {
  EXPECT_DEATH(kLegacyDNSTransport.ImpendingFor("1.15.0"), "invalid deprecated note: legacy-dns-transport");
  EXPECT_DEATH(kMissingDomainResolver.ImpendingFor("1.20.0+build"), "invalid deprecated note: missing-domain-resolver");
  // An unrecognised suffix is no pre-release name.
  EXPECT_DEATH(kOutboundDNSRuleItem.ImpendingFor("1.15.0-rc1"), "invalid deprecated note: outbound-dns-rule-item");
}

}  // namespace
}  // namespace quorlane::deprecated
