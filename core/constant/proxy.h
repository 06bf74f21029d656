// Names shown to users for component types.
#pragma once

#include <string>
#include <string_view>

namespace quorlane::constant {

// The display name of a configuration "type" value ("vmess" gives "VMess");
// any other text, matched case-sensitively, gives "Unknown".
std::string ProxyDisplayName(std::string_view type);

}  // namespace quorlane::constant
