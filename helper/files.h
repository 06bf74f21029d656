// Small file-system helpers of the helper program.
#pragma once

#include <string>

#include "core/common/result.h"

namespace corvane {

// The whole content of a file.
quorlane::Result<std::string> ReadFile(const std::string& path);

// `path` made absolute against the current directory and cleaned
// ("a/../b" -> "b", no trailing slash).
quorlane::Result<std::string> AbsolutePath(const std::string& path);

// `dir` + "/" + `name`.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace corvane
