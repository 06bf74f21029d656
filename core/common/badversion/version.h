// A forgiving reader of version texts such as "v1.14.0-beta.3": it never
// fails, and whatever it cannot read stays zero or empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlane::badversion {

struct ParsedVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string other_suffix;      // a suffix that is not a known pre-release form
  std::string pre_release_name;  // "alpha", "beta", or the part before "." of the suffix
  int64_t pre_release_number = 0;

  bool operator==(const ParsedVersion&) const = default;
};

// Reads "[v]MAJOR[.MINOR[.PATCH]][-SUFFIX]". The suffix is "NAME.NUMBER",
// "alphaNUMBER", "betaNUMBER" or anything else (kept as other_suffix).
ParsedVersion Parse(std::string_view version);

}  // namespace quorlane::badversion
