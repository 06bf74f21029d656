/*
 * Defines the shared deprecation notes as constants built at program start. Their strings need
 * dynamic initialization, so a static initializer in another source file must not read them. The
 * header's extern declarations give these constants external linkage; without them each const
 * would be private to this file.
 */
#include "core/experimental/deprecated/notes.h"

namespace quorlane::deprecated {

// Designated initializers must follow the field order of Note. With removal set to 1.14.0, the
// note becomes impending from minor version 13 on.
const Note kLegacyDNSTransport{
    .name = "legacy-dns-transport",
    .description = "legacy DNS servers",
    .deprecated_version = "1.12.0",
    .scheduled_version = "1.14.0",
    .env_name = "LEGACY_DNS_SERVERS",
    .migration_link = std::string(kMigrationLinkDNSServers),
};

const Note kLegacyDNSFakeIPOptions{
    .name = "legacy-dns-fakeip-options",
    .description = "legacy DNS fakeip options",
    .deprecated_version = "1.12.0",
    .scheduled_version = "1.14.0",
    .env_name = "LEGACY_DNS_FAKEIP_OPTIONS",
    .migration_link = std::string(kMigrationLinkDNSServers),
};

const Note kOutboundDNSRuleItem{
    .name = "outbound-dns-rule-item",
    .description = "outbound DNS rule item",
    .deprecated_version = "1.12.0",
    .scheduled_version = "1.14.0",
    .env_name = "OUTBOUND_DNS_RULE_ITEM",
    .migration_link = std::string(kMigrationLinkDomainResolver),
};

// The backticks are plain text: the description is copied unchanged to the front of the message.
const Note kMissingDomainResolver{
    .name = "missing-domain-resolver",
    .description = "missing `route.default_domain_resolver` or `domain_resolver` in dial fields",
    .deprecated_version = "1.12.0",
    .scheduled_version = "1.14.0",
    .env_name = "MISSING_DOMAIN_RESOLVER",
    .migration_link = std::string(kMigrationLinkDomainResolver),
};

const Note kLegacyDomainStrategyOptions{
    .name = "legacy-domain-strategy-options",
    .description = "legacy domain strategy options",
    .deprecated_version = "1.12.0",
    .scheduled_version = "1.14.0",
    .env_name = "LEGACY_DOMAIN_STRATEGY_OPTIONS",
    .migration_link = std::string(kMigrationLinkDomainStrategy),
};

}  // namespace quorlane::deprecated
