// Where users are sent to move a configuration off removed keys.
#pragma once

namespace quorlane::option {

inline constexpr const char* kInboundMigrationURL =
    "https://quorlane.invalid/migration/#migrate-legacy-inbound-fields-to-rule-actions";

}  // namespace quorlane::option
