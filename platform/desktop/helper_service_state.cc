// The helper service's state from systemd over the system bus.
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string>

#include "platform/desktop/helper_pipe.h"

namespace tamrik {
namespace {

constexpr const char* kUnit = "CorvaneHelper.service";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr std::uint64_t kBusTimeoutUsec = 2'000'000;

// 1 running, 2 on its way up or down, 3 anything else.
int ActiveStateCode(const std::string& active) {
  if (active == "active" || active == "reloading") return 1;
  if (active == "activating" || active == "deactivating") return 2;
  return 3;
}

std::string UnitProperty(sd_bus* bus, const char* path, const char* name, bool* ok) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  *ok = sd_bus_get_property_string(bus, kSystemd, path, "org.freedesktop.systemd1.Unit", name, &error, &value) >= 0;
  sd_bus_error_free(&error);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

// An error systemd itself answered the lookup with (no such unit, access
// denied), as opposed to a bus that could not carry the question.
bool RefusedBySystemd(const sd_bus_error& error) {
  if (!sd_bus_error_is_set(&error) || !error.name) return false;
  const std::string name = error.name;
  return name.rfind("org.freedesktop.systemd1.", 0) == 0 || name == "org.freedesktop.DBus.Error.AccessDenied";
}

}  // namespace

int HelperServiceState() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 3;
  sd_bus_set_method_call_timeout(bus, kBusTimeoutUsec);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int code = 0;
  const char* path = nullptr;
  // A unit systemd has no file for loads as "not-found": the service that
  // cannot be opened. A refused or failed lookup counts the same.
  if (sd_bus_call_method(bus, kSystemd, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "LoadUnit",
                         &error, &reply, "s", kUnit) >= 0 &&
      sd_bus_message_read(reply, "o", &path) >= 0) {
    bool ok = false;
    const std::string load = UnitProperty(bus, path, "LoadState", &ok);
    if (!ok) {
      code = 3;
    } else if (load != "not-found") {
      const std::string active = UnitProperty(bus, path, "ActiveState", &ok);
      code = ok ? ActiveStateCode(active) : 3;
    }
  } else if (!RefusedBySystemd(error)) {
    code = 3;  // no bus, no systemd on it, or no answer: nothing could be asked
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return code;
}

}  // namespace tamrik
