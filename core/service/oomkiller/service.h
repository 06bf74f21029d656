// The memory limiter service ("oom-killer"): polls the process's memory
// and, at the configured limit, resets the network and returns free memory
// to the system.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/router.h"
#include "core/adapter/service.h"
#include "core/common/context.h"
#include "core/option/services.h"
#include "core/service/oomkiller/adaptive_timer.h"

namespace quorlane::oomkiller {

class Service final : public adapter::Service, public adapter::ServiceAdapter {
 public:
  Service(const Context& ctx, adapter::LoggerPtr logger, std::string tag, TimerConfig config, MemoryHooks hooks);
  std::string Type() const override { return ServiceAdapter::Type(); }
  std::string Tag() const override { return ServiceAdapter::Tag(); }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

 private:
  Context ctx_;
  adapter::LoggerPtr logger_;
  TimerConfig timer_config_;
  MemoryHooks hooks_;
  std::shared_ptr<AdaptiveTimer> adaptive_timer_;
};

// Checks and completes the options; `hooks` replace the process's own
// measurements and the router's reset (tests).
Result<std::shared_ptr<adapter::Service>> NewService(const Context& ctx, adapter::LoggerPtr logger,
                                                     const std::string& tag, option::OOMKillerServiceOptions options,
                                                     MemoryHooks hooks = {});

}  // namespace quorlane::oomkiller
