// The text forms a TUIC user's UUID may be written in: 36 characters with
// hyphens, 32 hexadecimal digits, either of them in braces, or either
// behind the "urn:uuid:" prefix of RFC 4122.
#pragma once

#include <string_view>

#include "core/common/result.h"
#include "core/protocol/tuic/wire/codec.h"

namespace quorlane::tuic {

Result<Uuid> ParseUUID(std::string_view text);

}  // namespace quorlane::tuic
