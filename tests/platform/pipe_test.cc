/*
 * Checks how Windows pipe names map to Unix socket paths, and which user ids may connect as peers.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::platform {
namespace {

TEST(PipeTest, PathSyntax) {
  setenv("CORVANE_PIPE_DIR", "/tmp/pipes", 1);
  struct Case {
    const char* pipe;
    const char* socket;  // null: refused
  };
  // The prefix is matched with its case, and the rest must be a plain name: `..` or a slash could
  // lead out of the pipe directory.
  const Case cases[] = {
      {"\\\\.\\pipe\\corvane-helper", "/tmp/pipes/corvane-helper"},
      {"\\\\.\\pipe\\", nullptr},
      {"\\\\.\\pipe\\..", nullptr},
      {"\\\\.\\pipe\\a/../../etc", nullptr},
      {"\\\\.\\PIPE\\x", nullptr},
      {"/run/corvane/corvane-helper", nullptr},
  };
  for (const auto& c : cases) {
    auto got = PipeSocketPath(c.pipe);
    if (c.socket) {
      ASSERT_TRUE(got.ok()) << c.pipe;
      EXPECT_EQ(*got, c.socket);
    } else {
      EXPECT_FALSE(got.ok()) << c.pipe;
    }
  }
  EXPECT_EQ(PipeSocketPath("/tmp/x").error().Text(),
            "on windows -socket must be a named pipe (\\\\.\\pipe\\...), got /tmp/x");
  unsetenv("CORVANE_PIPE_DIR");
}

TEST(PipeTest, LoginRangeAndPeers) {
  // The comment and SYS_UID_MIN are not taken for UID_MIN, and the unreadable last UID_MAX leaves
  // the earlier 2000 in place.
  UidRange r = ParseLoginDefs("# UID_MIN 1\nUID_MIN\t\t 500\nUID_MAX 2000\nSYS_UID_MIN 100\nUID_MAX junk\n");
  EXPECT_EQ(r.min, 500u);
  EXPECT_EQ(r.max, 2000u);
  UidRange d = ParseLoginDefs("");
  EXPECT_EQ(d.min, 1000u);
  EXPECT_EQ(d.max, 60000u);
  // Root passes although it is below the range; both ends of the range are included.
  for (auto [uid, ok] :
       {std::pair{0u, true}, {499u, false}, {500u, true}, {2000u, true}, {2001u, false}, {65534u, false}})
    EXPECT_EQ(PeerAllowed(uid, r), ok) << uid;
}

}  // namespace
}  // namespace corvane::platform
