// Environment variables in configured paths: $NAME and ${NAME} replaced by
// their values (an unset one by nothing).
#pragma once

#include <string>
#include <string_view>

namespace quorlane {

std::string ExpandEnv(std::string_view text);

}  // namespace quorlane
