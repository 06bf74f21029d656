// daemon_tests' entry: the test cases, or the wrapper's host when the
// program runs as daemon_test_host (a link to it beside it).
#include <gtest/gtest.h>

#include <string_view>

#include "tests/core/daemon/host/daemon_test_host.h"

int main(int argc, char** argv) {
  std::string_view name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "daemon_test_host") return daemon_test_host::Main(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
