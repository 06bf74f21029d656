// Strict check of semantic version texts with a leading "v".
#pragma once

#include <string_view>

namespace quorlane::badversion {

// True for "vMAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" as Semantic Versioning
// 2.0.0 defines it, and for the shorthands "vMAJOR" and "vMAJOR.MINOR"
// (which take no pre-release or build part). Numbers carry no leading
// zeros, nor do numeric pre-release identifiers.
bool IsValidSemver(std::string_view version);

}  // namespace quorlane::badversion
