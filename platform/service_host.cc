#include "platform/service_host.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace corvane::platform {

bool StartedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

void NotifyStarting() { sd_notify(0, "STATUS=starting"); }

void NotifyReady() { sd_notify(0, "READY=1\nSTATUS=running"); }

void NotifyStopping(unsigned wait_hint_ms) {
  std::string msg = "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{wait_hint_ms} * 1000);
  sd_notify(0, msg.c_str());
}

}  // namespace corvane::platform
