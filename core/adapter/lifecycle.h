// The start stages of the core's components and the helpers that run a
// stage over a list of components, with timing lines for slow steps.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/log/logger.h"

namespace quorlane::adapter {

enum class StartStage : uint8_t { kInitialize = 0, kStart = 1, kPostStart = 2, kFinishStart = 3 };

// "initialize", "start", "post-start", "finish-start"; any other value is a
// programming error and aborts with "unknown stage".
std::string_view StageName(StartStage stage);

// Every stage in order, for items that start late and go through them all.
inline constexpr std::array<StartStage, 4> kAllStages{StartStage::kInitialize, StartStage::kStart,
                                                      StartStage::kPostStart, StartStage::kFinishStart};

// A component started in stages and closed once: every inbound, outbound,
// endpoint and service, the core's own parts and its internal services.
// The core runs each stage over all of them in turn; a component with
// nothing to do at a stage, or nothing to close, keeps the default, which
// succeeds.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual Error Start(StartStage) { return {}; }
  virtual Error Close() { return {}; }
  // The network was reset: a component drops what was bound to the old one
  // (shared transport, multiplex or QUIC sessions). Called from any task,
  // also while another reset runs.
  virtual void InterfaceUpdated() {}
};

// A part of the core or an internal service with the name its stage and
// close lines carry ("router", "cache-file", "clash server").
struct NamedService {
  std::string name;
  std::shared_ptr<Lifecycle> service;
};

// Stage runners. Start: the first error is returned unchanged and later
// items are not started. StartNamed: the error is wrapped with the stage
// name, a blank and the service's name.
Error Start(log::Logger& logger, StartStage stage, const std::vector<NamedService>& items);
Error StartNamed(log::Logger& logger, StartStage stage, const std::vector<NamedService>& services);

// Elapsed logging of one step: after 1 s a trace line with the text and
// "..."; when the step ends after that, a trace line with the text,
// " completed (", the seconds with two decimals and "s)". Quicker steps
// leave no line.
class Elapsed {
 public:
  Elapsed(log::Logger& logger, std::string text);
  ~Elapsed();
  Elapsed(const Elapsed&) = delete;
  Elapsed& operator=(const Elapsed&) = delete;
  // Ends the step; later calls (and the destructor) do nothing.
  void Finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs `fn` under elapsed logging with `text`.
Error LogElapsed(log::Logger& logger, std::string text, const std::function<Error()>& fn);

// Seconds with two decimals, truncated: 2.509 s gives "2.50".
std::string FormatSeconds(std::chrono::nanoseconds elapsed);

}  // namespace quorlane::adapter
