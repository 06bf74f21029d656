// Restricting the helper's work directory to the super-user: the directory
// is owned by root with mode 0700, and everything below it is owned by root
// and loses its group and other permission bits. Symbolic links below the
// directory are neither followed nor changed.
#pragma once

#include <string>
#include <vector>

#include "core/common/result.h"

namespace platform {

// Creates `dir` with any missing parents, makes root its owner and 0700 its
// mode, then restricts the items below it. Fails only when the directory
// itself cannot be created or restricted; the result lists the items below
// that kept wider access, one "path: error" text each.
quorlane::Result<std::vector<std::string>> SecureWorkDirectory(const std::string& dir);

// Restricts every item below `dir` (not `dir` itself); returns the warnings.
std::vector<std::string> RestrictWorkDirectoryItems(const std::string& dir);

}  // namespace platform
