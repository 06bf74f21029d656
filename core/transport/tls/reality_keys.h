// The text forms of REALITY's keys and short IDs: unpadded URL-safe
// base64 and hexadecimal.
#pragma once

#include <string_view>

#include "core/common/result.h"
#include "core/common/tls/reality_auth.h"

namespace quorlane::tls {

// Unpadded URL-safe base64, strictly: any other character (a '+', '/'
// or '=') or an impossible length is an error naming its place.
Result<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view text);
// An even number of hexadecimal digits; the error says what is wrong.
Result<std::vector<uint8_t>> DecodeHexText(std::string_view text);

}  // namespace quorlane::tls
