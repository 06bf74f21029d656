// Release versions in semantic-version precedence, which decides whether a
// published release is newer than the running program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrik {

struct ReleaseVersion {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;             // build metadata, without the "+"
};

// Parses "1.2.3", "1.2.3-rc.1", "1.2.3+b5" and "1.2.3-rc.1+b5"; a leading
// "v" is allowed. Nothing when malformed.
std::optional<ReleaseVersion> ParseReleaseVersion(std::string_view text);

// Below zero, zero or above zero as `a` ranks below, equal to or above `b`:
// numbers first, then the pre-release part (a version with one ranks below
// the same version without), then the build metadata (none below some,
// else by text).
int CompareReleaseVersions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace tamrik
