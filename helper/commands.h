// The helper's command line: "run", "render", "ctl" and "version".
#pragma once

#include <string>
#include <vector>

#include "core/common/error.h"

namespace corvane {

// The usage text printed for a missing or unknown command.
extern const char kUsageText[];

// Runs the command named by args[0]; returns the process exit code.
int RunCommandLine(const std::vector<std::string>& args);

quorlane::Error CmdRun(const std::vector<std::string>& args);
quorlane::Error CmdRender(const std::vector<std::string>& args);

}  // namespace corvane
