// Placeholder for the service host until the service object is built: a run
// that gets this far fails plainly instead of pretending to serve.
#include <cstdlib>

#include "helper/service_host.h"

namespace corvane {

bool RunningAsService() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

quorlane::Error RunService(const ServiceOptions&) {
  return quorlane::Error::New("the service host is not built yet; only render and version work");
}

}  // namespace corvane
