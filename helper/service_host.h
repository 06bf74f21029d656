// Builds the service object from the run's settings and hosts it: under
// systemd (NOTIFY_SOCKET set) as the "CorvaneHelper" service, otherwise in
// the foreground until SIGINT or SIGTERM.
#pragma once

#include "core/common/error.h"
#include "helper/service_options.h"

namespace corvane {

// Whether systemd started the process as a service.
bool RunningAsService();

// Runs the service until it is told to stop; returns its failure.
quorlane::Error RunService(const ServiceOptions& options);

}  // namespace corvane
