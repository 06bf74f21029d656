/*
 * Checks which strings IsValidSemver takes as versions: a lower-case "v" is required, and the
 * minor and patch numbers may be left out.
 */
#include "core/common/badversion/semver.h"

#include <gtest/gtest.h>

namespace quorlane::badversion {
namespace {

TEST(IsValidSemver, Accepts) {
  for (const char* v : {"v1", "v1.2", "v0.0.0", "v1.13.5", "v1.15.0-beta.1", "v1.0.0-rc1", "v1.0.0-0.3.7",
                        "v1.0.0-x-y.z", "v1.0.0+build.007", "v1.0.0-alpha+001", "v10.20.30"}) {
    EXPECT_TRUE(IsValidSemver(v)) << v;
  }
}

// Leading zeros are refused in the version numbers and in numeric pre-release parts such as "-01",
// yet build data may have them, as "+001" above shows.
TEST(IsValidSemver, Refuses) {
  for (const char* v : {
           "vunknown",
           "unknown",
           "1.2.3",
           "v",
           "",
           "v01",
           "v1.02",
           "v1.2.03",
           "v1.2-beta",  // shorthands take no pre-release
           "v1+build",   // nor build data
           "v1.2.3.4",
           "v1.2.",
           "v1..3",
           "v1.2.3-",
           "v1.2.3-beta..1",
           "v1.2.3-01",
           "v1.2.3+",
           "v1.2.3+a..b",
           "v1.2.3-beta_1",
           "v-1.2.3",
           "v1.2.3 ",
           "V1.2.3",
       }) {
    EXPECT_FALSE(IsValidSemver(v)) << '"' << v << '"';
  }
}

}  // namespace
}  // namespace quorlane::badversion
