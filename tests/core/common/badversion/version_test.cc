#include "core/common/badversion/version.h"

#include <gtest/gtest.h>

namespace quorlane::badversion {

// Readable failures; found by argument-dependent lookup.
void PrintTo(const ParsedVersion& v, std::ostream* os) {
  *os << v.major << '.' << v.minor << '.' << v.patch << " other=\"" << v.other_suffix << "\" pre=\""
      << v.pre_release_name << "\" " << v.pre_release_number;
}

namespace {

struct ParseCase {
  const char* text;
  ParsedVersion want;
};

TEST(BadVersionParse, Cases) {
  const ParseCase cases[] = {
      {"v1.12.0", {1, 12, 0, "", "", 0}},
      {"1.12.0", {1, 12, 0, "", "", 0}},
      {"1.14.0-beta.3", {1, 14, 0, "", "beta", 3}},
      {"1.13.0-alpha2", {1, 13, 0, "", "alpha", 2}},
      {"1.13.0-rc1", {1, 13, 0, "rc1", "", 0}},
      {"1.13.0-rc.1", {1, 13, 0, "", "rc", 1}},
      {"1.2", {1, 2, 0, "", "", 0}},
      {"7", {7, 0, 0, "", "", 0}},
      {"unknown", {0, 0, 0, "", "", 0}},
      {"", {0, 0, 0, "", "", 0}},
      {"v", {0, 0, 0, "", "", 0}},
      // Only one leading "v" is dropped.
      {"vv1.2.3", {0, 2, 3, "", "", 0}},
      // Pieces beyond the third, or after the second "-" or ".", are ignored.
      {"1.2.3.4", {1, 2, 3, "", "", 0}},
      {"1.2.3-beta.4.5-x", {1, 2, 3, "", "beta", 4}},
      // Bare "alpha"/"beta" have no number; "alph" is no pre-release form.
      {"1.0.0-alpha", {1, 0, 0, "", "alpha", 0}},
      {"1.0.0-beta", {1, 0, 0, "", "beta", 0}},
      {"1.0.0-alph", {1, 0, 0, "alph", "", 0}},
      {"1.0.0-betax", {1, 0, 0, "", "beta", 0}},
      {"1.0.0-", {1, 0, 0, "", "", 0}},
      // Unreadable pieces read as 0, without affecting their neighbours.
      {"1.x.3", {1, 0, 3, "", "", 0}},
      {"1..3", {1, 0, 3, "", "", 0}},
      {"1.2a.3", {1, 0, 3, "", "", 0}},
      {"+1.2.3", {1, 2, 3, "", "", 0}},
      {"99999999999999999999.1", {0, 1, 0, "", "", 0}},
      {"9223372036854775807.1", {9223372036854775807, 1, 0, "", "", 0}},
      {"1.0.0-beta.x", {1, 0, 0, "", "beta", 0}},
      {"-beta.2", {0, 0, 0, "", "beta", 2}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(Parse(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quorlane::badversion
