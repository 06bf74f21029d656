// The power listener against a stand-in logind: a private bus on which the
// test owns logind's name and sends PrepareForSleep.
#include "platform/power.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/common/network/io_pool.h"
#include "tests/support/private_bus.h"
#include "tests/support/wait_until.h"

namespace corvane::platform {
namespace {

using quorlane::route::PowerEvent;

// One client connection to the private bus.
struct BusClient {
  // A failure at any step leaves `bus` null, which the test checks before using the client.
  explicit BusClient(const std::string& address) {
    if (sd_bus_new(&bus) < 0) return;
    // A connection to a bus daemon must be marked as a bus client before it starts, so that it
    // says hello and gets a name. The unref call returns null.
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
      bus = sd_bus_flush_close_unref(bus);
  }
  ~BusClient() { sd_bus_flush_close_unref(bus); }
  // True announces the coming sleep, false the wake. The flush pushes the signal out at once,
  // since no event loop runs for this connection.
  bool SendPrepareForSleep(bool sleeping) {
    return sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                              "b", sleeping ? 1 : 0) >= 0 &&
           sd_bus_flush(bus) >= 0;
  }
  sd_bus* bus = nullptr;
};

class PowerListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An optional keeps an unset variable apart from an empty one, so TearDown can restore either.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // Returns a copy taken under the lock, because the callback may add events from another thread
  // meanwhile.
  std::vector<PowerEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  quorlane::route::PowerListener::Callback Record() {
    // Captures the fixture, so the listener must not call back after the fixture is gone.
    return [this](PowerEvent event) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    };
  }
  quorlane::network::Executor Executor() {
    return quorlane::network::IoPoolFromContext(quorlane::Context::Background()).Next();
  }

  std::optional<std::string> saved_;
  std::mutex mu_;
  std::vector<PowerEvent> events_;
};

TEST_F(PowerListenerTest, SleepAndWakeFromLogindOnly) {
  testutil::PrivateBus bus;
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
  BusClient logind(bus.Address());
  BusClient impostor(bus.Address());
  ASSERT_TRUE(logind.bus && impostor.bus);
  ASSERT_GE(sd_bus_request_name(logind.bus, "org.freedesktop.login1", 0), 0);

  auto listener = NewPowerListener(Executor(), Record());
  ASSERT_TRUE(listener) << listener.error().Text();
  // Start comes before the first signal, since a bus does not keep signals for later subscribers.
  ASSERT_FALSE((*listener)->Start());
  // Any client can send the signal; only logind's counts.
  ASSERT_TRUE(impostor.SendPrepareForSleep(true));
  ASSERT_TRUE(logind.SendPrepareForSleep(true));
  ASSERT_TRUE(logind.SendPrepareForSleep(false));
  // Waits for the first two events before the next round, so the order expected below is settled.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Events().size() >= 2; }));
  ASSERT_TRUE(impostor.SendPrepareForSleep(false));
  ASSERT_TRUE(logind.SendPrepareForSleep(true));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Events().size() >= 3; }));
  // Compares the full list: a signal accepted from the impostor would add an event or shift the
  // others.
  EXPECT_EQ(Events(), (std::vector<PowerEvent>{PowerEvent::kSuspend, PowerEvent::kAutomaticResume,
                                               PowerEvent::kSuspend}));

  ASSERT_FALSE((*listener)->Close());
}

TEST_F(PowerListenerTest, NoSystemBusIsAnError) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
  // With no bus to reach, making the listener already fails, before any Start.
  auto listener = NewPowerListener(Executor(), Record());
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Text(), "open system bus: No such file or directory");
}

}  // namespace
}  // namespace corvane::platform
