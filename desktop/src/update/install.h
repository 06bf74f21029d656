// Installing a verified package on Linux: the package is a new program
// file that replaces the running one beside it and is started with the
// same arguments, after which this process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.h"

namespace tamrik {

struct InstallTarget {
  std::string executable;              // the program file to replace
  std::vector<std::string> arguments;  // the running program's, without the program name
  // Runs just before the new program starts: gives up what it must take
  // over, such as the single-instance guard.
  std::function<void()> before_start;
};

// The running program's own file.
std::string RunningExecutable();

// Writes `package` into a fresh owner-only directory beside the program
// file (created exclusively, links never followed), flushes it, renames it
// over the program file, starts that with the same arguments and ends the
// process with exit code 0, without an orderly exit. Returns only on
// failure; the program file then is as it was, unless only the start
// failed.
quorlane::Error InstallAndRestart(const InstallTarget& target, std::span<const std::uint8_t> package);

}  // namespace tamrik
