// Comparing mode names the way users type them: letter case ignored for
// every script, not only for ASCII.
#pragma once

#include <string_view>

namespace quorlane::clashapi {

// True when `a` and `b` are equal under Unicode simple case folding, one
// character at a time ("GLOBAL" and "global", "ǅ" and "ǆ", "K" and the
// Kelvin sign). Bytes that are not UTF-8 must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quorlane::clashapi
