// The list of clash modes a configuration uses.
#pragma once

#include <string>
#include <vector>

#include "core/option/options.h"

namespace quorlane::clashapi {

// The "clash_mode" values of the route rules, then the DNS rules (logical
// rules to any depth), without repeats or empty values: the custom modes
// in byte order, then "Rule", "Global" and "Direct" when they occur.
std::vector<std::string> CalculateClashModeList(const option::Options& options);

}  // namespace quorlane::clashapi
