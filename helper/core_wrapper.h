// What the helper needs of the core's service wrapper: one core instance
// at a time with its status, the ring of its last log lines and a log
// subscription. The wrapper calls back into the helper through a
// PlatformHandler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"

namespace grpc {
class Service;
}

namespace corvane {

enum class CoreStatus { kIdle = 0, kStarting = 1, kStarted = 2, kStopping = 3, kFatal = 4 };

struct SystemProxyStatus {
  bool available = false;
  bool enabled = false;
};

class PlatformHandler {
 public:
  virtual ~PlatformHandler() = default;
  virtual quorlane::Error ServiceReload() = 0;
  virtual quorlane::Error ServiceStop() = 0;
  virtual quorlane::Error SetSystemProxyEnabled(bool enabled) = 0;
  virtual SystemProxyStatus GetSystemProxyStatus() = 0;
  virtual void WriteDebugMessage(const std::string& text) = 0;
};

// One batch of a log subscription: the ring's replay comes with `reset`.
struct LogBatch {
  std::vector<std::string> lines;
  bool reset = false;
};

class CoreWrapper {
 public:
  virtual ~CoreWrapper() = default;
  // Closes a running instance, then decodes, creates and starts one.
  virtual quorlane::Error StartOrReloadService(const std::string& document) = 0;
  // Closes the instance, or drops the dead one of a failed start (FATAL);
  // refused while IDLE or STOPPING.
  virtual quorlane::Error CloseService() = 0;
  virtual CoreStatus Status() const = 0;
  virtual std::string ErrorMessage() const = 0;
  // Whether an instance is recorded (also after a failed start).
  virtual bool HasInstance() const = 0;
  // Sends the ring as one reset batch, then new lines, until `ctx` ends,
  // the wrapper closes or `send` fails (returns false).
  virtual quorlane::Error SubscribeLog(const quorlane::Context& ctx,
                                       const std::function<bool(const LogBatch&)>& send) = 0;
  // Ends every subscription; does not close an instance.
  virtual void Close() = 0;
  // Selects `outbound` in the running core's group `group`, which stores
  // the choice for the group's next start.
  virtual quorlane::Error SelectOutbound(const std::string& group, const std::string& outbound) = 0;
  // Drops the running core's stored choice for `group`.
  virtual void ForgetSelection(const std::string& group) = 0;
  // The wrapper's own gRPC service ("daemon.StartedService"), or null when
  // this build has none.
  virtual grpc::Service* GrpcService() { return nullptr; }
};

// The core counts as running only while it starts or runs: an instance left
// behind by a failed start is dead.
inline bool CoreRunning(const CoreWrapper& w) {
  CoreStatus s = w.Status();
  return s == CoreStatus::kStarting || s == CoreStatus::kStarted;
}

struct CoreWrapperOptions {
  quorlane::Context base;    // carries the core's base paths
  PlatformHandler* handler;  // outlives the wrapper
  bool debug = false;        // hand every line to WriteDebugMessage
  size_t log_lines = 200;    // size of the log ring
};

// The wrapper this build runs the core in.
std::unique_ptr<CoreWrapper> NewCoreWrapper(CoreWrapperOptions options);

}  // namespace corvane
