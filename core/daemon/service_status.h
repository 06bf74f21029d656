// The state of the core a wrapper runs, as its status stream reports it.
// The wrapper keeps this plain record; the gRPC service turns it into the
// control protocol's message.
#pragma once

#include <string>

namespace quorlane::daemon {

// The numbers are those the control protocol sends.
enum class ServiceState { kIdle = 0, kStarting = 1, kStarted = 2, kStopping = 3, kFatal = 4 };

struct ServiceStatus {
  ServiceState state = ServiceState::kIdle;
  std::string error_message;  // the cause of kFatal; empty otherwise
};

}  // namespace quorlane::daemon
