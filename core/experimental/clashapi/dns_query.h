// The controller's DNS query tool: the query it builds and the JSON form
// of the reply that dashboards show.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"

namespace quorlane::clashapi {

// The record type of a registered mnemonic ("A", "AAAA", "MX"), compared
// exactly; nothing for any other text.
std::optional<uint16_t> QueryType(std::string_view mnemonic);

// One question for `name` (a final dot is added when missing), class IN,
// recursion desired, a random ID.
Result<std::vector<uint8_t>> BuildQuery(std::string name, uint16_t type);

// The reply as its JSON text; an error when it does not parse.
Result<std::string> ReplyJSON(std::span<const uint8_t> reply);

}  // namespace quorlane::clashapi
