// Tests that add interfaces and routes run in a network namespace their
// own main made before anything else started (netns_main.cc), so every
// thread and every `ip` command they run sees only that namespace and the
// host's interfaces are never touched.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testutil {

// True when the namespace was made; tests skip otherwise (not root).
bool NetnsReady();

// Runs a shell command inside the test's namespace; true on exit code 0.
inline bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace testutil

#define REQUIRE_NETNS() \
  if (!testutil::NetnsReady()) GTEST_SKIP() << "needs root to make a network namespace"
