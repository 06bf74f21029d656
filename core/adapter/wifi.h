// One written form for Wi-Fi BSSIDs, so the network manager's reports and
// the rules that name BSSIDs compare equal.
#pragma once

#include <string>
#include <string_view>

namespace quorlane::adapter {

// A 6-byte hardware address (":" or "-" pairs, dotted groups of four, or
// twelve bare hex digits) as six lower-case pairs joined by ":"; any other
// text trimmed of surrounding white space and otherwise unchanged.
std::string NormalizeWIFIBSSID(std::string_view text);

}  // namespace quorlane::adapter
