#include "core/experimental/deprecated/notes.h"

#include <gtest/gtest.h>

namespace quorlane::deprecated {
namespace {

// Holds a pointer, so the checks read the predefined note itself and not a copy.
struct NoteCase {
  const Note* note;
  const char* name;
  const char* description;
  const char* env_name;
  std::string_view link;
};

TEST(DeprecatedNotes, TheFiveNotes) {
  const NoteCase cases[] = {
      {&kLegacyDNSTransport, "legacy-dns-transport", "legacy DNS servers", "LEGACY_DNS_SERVERS",
       kMigrationLinkDNSServers},
      {&kLegacyDNSFakeIPOptions, "legacy-dns-fakeip-options", "legacy DNS fakeip options", "LEGACY_DNS_FAKEIP_OPTIONS",
       kMigrationLinkDNSServers},
      {&kOutboundDNSRuleItem, "outbound-dns-rule-item", "outbound DNS rule item", "OUTBOUND_DNS_RULE_ITEM",
       kMigrationLinkDomainResolver},
      {&kMissingDomainResolver, "missing-domain-resolver",
       "missing `route.default_domain_resolver` or `domain_resolver` in dial fields", "MISSING_DOMAIN_RESOLVER",
       kMigrationLinkDomainResolver},
      {&kLegacyDomainStrategyOptions, "legacy-domain-strategy-options", "legacy domain strategy options",
       "LEGACY_DOMAIN_STRATEGY_OPTIONS", kMigrationLinkDomainStrategy},
  };
  for (const NoteCase& c : cases) {
    // The checks are the same for each row, so a failure needs the note's name to show which row
    // it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.note->name, c.name);
    EXPECT_EQ(c.note->description, c.description);
    EXPECT_EQ(c.note->deprecated_version, "1.12.0");
    EXPECT_EQ(c.note->scheduled_version, "1.14.0");
    EXPECT_EQ(c.note->env_name, c.env_name);
    EXPECT_EQ(c.note->migration_link, c.link);
    // Also fails for an empty link, which the comparison above would accept if the constant were
    // empty too.
    EXPECT_TRUE(c.note->migration_link.starts_with("https://"));
  }
  // Three distinct guides.
  EXPECT_NE(kMigrationLinkDNSServers, kMigrationLinkDomainResolver);
  // Inequality does not carry over from one pair to the next, so three links need three
  // comparisons.
  EXPECT_NE(kMigrationLinkDNSServers, kMigrationLinkDomainStrategy);
  EXPECT_NE(kMigrationLinkDomainResolver, kMigrationLinkDomainStrategy);
}

}  // namespace
}  // namespace quorlane::deprecated
