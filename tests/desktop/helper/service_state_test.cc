// The helper service's state as systemd reports it over the system bus,
// against a stand-in systemd on a private bus.
#include "tests/desktop/helper/fake_helper_process.h"

namespace tamrik::testing {
namespace {

class ServiceStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, "\n");
    ASSERT_TRUE(bus_->ready());
    const std::string address = bus_->output().substr(0, bus_->output().find('\n'));
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
  }
  std::optional<Child> bus_;
  std::optional<ScopedEnv> env_;
};

TEST_F(ServiceStateTest, UnitStatesGiveTheirCodes) {
  struct Case {
    const char* load;
    const char* active;
    int want;
  };
  const Case cases[] = {
      {"loaded", "active", 1},       {"loaded", "reloading", 1}, {"loaded", "activating", 2},
      {"loaded", "deactivating", 2}, {"loaded", "inactive", 3},  {"loaded", "failed", 3},
      {"not-found", "inactive", 0},  {"refuse", "", 0},
  };
  for (const Case& c : cases) {
    Child systemd({kFakeSystemdBinary, c.load, c.active}, "ready");
    ASSERT_TRUE(systemd.ready()) << c.load;
    EXPECT_EQ(HelperServiceState(), c.want) << c.load << " " << c.active;
  }
  // A bus without systemd on it: nothing could be asked.
  EXPECT_EQ(HelperServiceState(), 3);
}

TEST(ServiceState, NoBusMeansStopped) {
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(HelperServiceState(), 3);
}

}  // namespace
}  // namespace tamrik::testing
