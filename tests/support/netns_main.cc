// The main of the namespace tests: a fresh network namespace, and a mount
// namespace with sysfs mounted again so /sys/class/net shows this
// namespace's interfaces. Everything runs inside them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include "tests/support/netns.h"

namespace {
bool ready = false;
}

bool testutil::NetnsReady() { return ready; }

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0)
    ready = testutil::Sh("ip link set lo up");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
