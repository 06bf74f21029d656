// A D-Bus daemon of the test's own with the session bus's rules (any
// client may own any name), so a test can stand in for a system service
// or give a program a session bus without touching the machine's buses.
// The daemon ends with the object.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <memory>
#include <string>

#include "tests/core/experimental/clashapi/spawn.h"

namespace testutil {

class PrivateBus {
 public:
  PrivateBus() {
    daemon_ = std::make_unique<quorlane::clashapi::testing::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    if (auto line = daemon_->ReadLine(std::chrono::seconds(5))) address_ = *line;
  }
  // Empty when the daemon did not start.
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<quorlane::clashapi::testing::Child> daemon_;
  std::string address_;
};

// Points DBUS_SYSTEM_BUS_ADDRESS somewhere for the object's life and puts
// back what was there before.
class SystemBusAddress {
 public:
  SystemBusAddress() {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
  }
  ~SystemBusAddress() {
    if (saved_)
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  SystemBusAddress(const SystemBusAddress&) = delete;
  SystemBusAddress& operator=(const SystemBusAddress&) = delete;
  void Set(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

}  // namespace testutil
