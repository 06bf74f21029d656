#include "platform/systemd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>


namespace corvane::platform {

CORVANE_LIBRARY_LOADER(Systemd, LoadSystemd, CORVANE_SYSTEMD_FUNCTIONS, "libsystemd.so.0")

bool SystemBusMayExist() {
  // sd-bus takes the address from the environment, else the well-known
  // socket. Only a plain socket path is checked here; any other address
  // (several, escaped, abstract, TCP) is left to the library.
  std::string_view path = "/run/dbus/system_bus_socket";
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) {
    constexpr std::string_view kUnixPath = "unix:path=";
    std::string_view text(address);
    if (text.substr(0, kUnixPath.size()) != kUnixPath || text.find_first_of(",;%") != std::string_view::npos)
      return true;
    path = text.substr(kUnixPath.size());
  }
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace corvane::platform
