// The host's hooks that the wrapper calls: reload and stop the core the
// host's way, the system proxy, and debug copies of log lines.
#pragma once

#include <string>

#include "core/common/result.h"
#include "daemon/started_service.pb.h"

namespace quorlane::daemon {

class PlatformHandler {
 public:
  virtual ~PlatformHandler() = default;
  virtual Error ServiceReload() = 0;
  virtual Error ServiceStop() = 0;
  virtual Error SetSystemProxyEnabled(bool enabled) = 0;
  virtual Result<::daemon::SystemProxyStatus> SystemProxyStatus() = 0;
  // Called with every log line (without its level) when the wrapper was
  // made with the debug flag.
  virtual void WriteDebugMessage(const std::string& message) = 0;
};

}  // namespace quorlane::daemon
