// The deprecation notes that components report while a configuration is
// decoded and a core is built.
#pragma once

#include <string_view>

#include "core/experimental/deprecated/note.h"

namespace quorlane::deprecated {

// Migration guides the notes point to.
inline constexpr std::string_view kMigrationLinkDNSServers = "https://quorlane.example/migration/#dns-servers";
inline constexpr std::string_view kMigrationLinkDomainResolver = "https://quorlane.example/migration/#domain-resolver";
inline constexpr std::string_view kMigrationLinkDomainStrategy = "https://quorlane.example/migration/#domain-strategy";

// A DNS server whose "type" is empty or "legacy".
extern const Note kLegacyDNSTransport;
// The legacy fake-IP block of the DNS section, present and enabled.
extern const Note kLegacyDNSFakeIPOptions;
// A DNS rule item that matches outbound tags.
extern const Note kOutboundDNSRuleItem;
// A dial that needs a domain resolver, has none, and several DNS servers exist.
extern const Note kMissingDomainResolver;
// The legacy domain strategy of the dial fields.
extern const Note kLegacyDomainStrategyOptions;

}  // namespace quorlane::deprecated
