// Strict reading of the service's reply wrapper {code, msg, data} for the
// replies that carry a token, and of JSON objects whose members must each
// appear once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.h"
#include "desktop/src/lib/bridge.h"

namespace tamrik {

// One JSON value with nothing but white space after it. Failures name the
// position only, never the text around it: a reply may carry a token.
quorlane::Result<Json> ParseJson(std::string_view text);
// The same, refusing a member named twice in the outermost object.
quorlane::Result<Json> ParseUniqueMembers(std::string_view text);

struct TokenEnvelope {
  std::int32_t code = 0;
  std::string msg;
  std::optional<std::string> token;  // none when data is absent or null
};

// `record` names the data record in the failure texts ("RegisterData").
quorlane::Result<TokenEnvelope> DecodeTokenEnvelope(std::string_view body, std::string_view record);

}  // namespace tamrik
