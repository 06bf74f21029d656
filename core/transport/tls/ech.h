// The texts that carry Encrypted Client Hello settings: a client's
// "ECH CONFIGS" block (an ECHConfigList) and a server's "ECH KEYS" block
// (key records), with the checks shared by both sides.
#pragma once

#include <string_view>
#include <vector>

#include "core/common/tls/ech_config.h"
#include "core/common/tls/ech_server.h"
#include "core/option/tls.h"

namespace quorlane::tls {

inline constexpr const char* kLegacyECHOptions =
    "legacy ECH options are deprecated in quorlane 1.12.0 and removed in quorlane 1.13.0";

// The ECHConfigList of the one "ECH CONFIGS" block that makes up `text`
// (whitespace may follow it, nothing else).
Result<tlsengine::Bytes> ParseECHConfigsPEM(std::string_view text);

// The key records of the first "ECH KEYS" block of `text`; what follows
// that block is ignored.
Result<std::vector<tlsengine::EchServerKey>> ParseECHKeys(std::string_view text);

// A server's ECH keys from an inbound's "ech" object: the "key" lines, or
// the file "key_path" (then handed back in `key_path` so that it is
// watched). The legacy keys are refused after the keys parse.
struct ECHServerKeys {
  std::shared_ptr<const tlsengine::EchServerKeySet> keys;
  std::string key_path;
};
Result<ECHServerKeys> ParseECHServerConfig(const option::InboundECHOptions& options);

// Whether a legacy key is set (refused on both sides).
bool LegacyECHOptionsSet(bool pq_signature_schemes_enabled, bool dynamic_record_sizing_disabled);

}  // namespace quorlane::tls
