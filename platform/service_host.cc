#include "platform/service_host.h"

#include <cstdlib>
#include <string>

#include "platform/systemd.h"

namespace corvane::platform {

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

namespace {

// sd_notify does nothing outside the service manager; there the library
// is loaded with the first report.
void Notify(const char* state) {
  if (!StartedByServiceManager()) return;
  if (const Systemd* sd = LoadSystemd()) sd->sd_notify(0, state);
}

}  // namespace

void NotifyStarting() { Notify("STATUS=starting"); }

void NotifyReady() { Notify("READY=1\nSTATUS=running"); }

void NotifyStopping(unsigned wait_hint_ms) {
  std::string msg = "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{wait_hint_ms} * 1000);
  Notify(msg.c_str());
}

}  // namespace corvane::platform
