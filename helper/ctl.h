// "corvane-helper ctl": the command-line client of the control API.
#pragma once

#include <string>
#include <vector>

#include "core/common/error.h"

namespace corvane {

quorlane::Error CmdCtl(const std::vector<std::string>& args);

}  // namespace corvane
