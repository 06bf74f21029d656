// The systemd side of running as the "CorvaneHelper" service (Type=notify):
// whether systemd started the process, and the status reports.
#pragma once

#include <string>

namespace corvane::platform {

// True when NOTIFY_SOCKET is set, i.e. systemd expects notifications.
bool StartedByServiceManager();

// Start pending, running and stop pending with a wait hint in milliseconds.
void NotifyStarting();
void NotifyReady();
void NotifyStopping(unsigned wait_hint_ms);

}  // namespace corvane::platform
