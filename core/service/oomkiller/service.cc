/*
 * Connects the memory timer to the service life cycle: NewService turns options into a checked
 * configuration, Start creates and starts the timer, and Close stops it.
 */
#include "core/service/oomkiller/service.h"

#include "core/common/network/io_pool.h"
#include "core/common/service/registry.h"
#include "core/common/log/logger.h"

namespace quorlane::oomkiller {

using namespace std::chrono_literals;

Service::Service(const Context& ctx, adapter::LoggerPtr logger, std::string tag, TimerConfig config,
                 MemoryHooks hooks)
    : ServiceAdapter("oom-killer", std::move(tag)),
      ctx_(ctx),
      logger_(std::move(logger)),
      timer_config_(config),
      hooks_(std::move(hooks)) {}

Error Service::Start(adapter::StartStage stage) {
  // Start is called for several stages; acting on one of them keeps a second timer from being
  // created.
  if (stage != adapter::StartStage::kStart) return {};
  if (timer_config_.memory_limit == 0)
    return Error::New("memory pressure monitoring is not available on this platform without memory_limit");
  // Must be owned by a shared pointer, because arming the timer calls shared_from_this.
  adaptive_timer_ =
      std::make_shared<AdaptiveTimer>(logger_, timer_config_, hooks_, network::IoPoolFromContext(ctx_).Next());
  adaptive_timer_->Start();
  logger_->Info("started memory monitor with limit: ", timer_config_.memory_limit / (1024 * 1024), " MiB");
  return {};
}

Error Service::Close() {
  // The pointer is null if Start never got as far as creating the timer.
  if (adaptive_timer_) adaptive_timer_->Stop();
  return {};
}

Result<std::shared_ptr<adapter::Service>> NewService(const Context& ctx, adapter::LoggerPtr logger,
                                                     const std::string& tag, option::OOMKillerServiceOptions options,
                                                     MemoryHooks hooks) {
  TimerConfig config;
  config.memory_limit = options.memory_limit ? options.memory_limit->bytes : 0;
  config.safety_margin = options.safety_margin && options.safety_margin->bytes ? options.safety_margin->bytes
                                                                               : 5 * 1024 * 1024;
  // Zero means unset and takes the default, while a negative value is an error. The comparison
  // with max_interval comes after both defaults: a min_interval of 20 s with no max_interval fails
  // against the default 10 s.
  config.min_interval = options.min_interval.value;
  if (config.min_interval < 0ns) return Error::New("min_interval must be greater than 0");
  if (config.min_interval == 0ns) config.min_interval = 500ms;
  config.max_interval = options.max_interval.value;
  if (config.max_interval < 0ns) return Error::New("max_interval must be greater than 0");
  if (config.max_interval == 0ns) config.max_interval = 10s;
  if (config.max_interval < config.min_interval)
    return Error::New("max_interval must be greater than or equal to min_interval");
  if (options.checks_before_limit < 0) return Error::New("checks_before_limit must be greater than 0");
  // Zero becomes 4, so the delay calculation always has a positive divisor.
  config.checks_before_limit = options.checks_before_limit ? options.checks_before_limit : 4;
  if (!hooks.reset_network) {
    auto router = service::FromContext<adapter::Router>(ctx);
    // The router outlives the services; it is looked up now, as at creation.
    std::weak_ptr<adapter::Router> weak = router;
    // Holds the router weakly, so the hook does not keep it alive and does nothing once it is
    // gone.
    hooks.reset_network = [weak] {
      if (auto router = weak.lock()) router->ResetNetwork();
    };
  }
  return std::shared_ptr<adapter::Service>(std::make_shared<Service>(ctx, std::move(logger), tag, config, std::move(hooks)));
}

}  // namespace quorlane::oomkiller
