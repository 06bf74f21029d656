// A rule set downloaded over HTTP, refreshed on a fixed interval with
// If-None-Match, and kept in the cache file so a restart needs no network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/adapter/cache_file.h"
#include "core/adapter/outbound_manager.h"
#include "core/route/rule/rule_set_base.h"

namespace quorlane::rule {

class RemoteRuleSet final : public RuleSetBase {
 public:
  static constexpr auto kDefaultUpdateInterval = std::chrono::hours(24);

  // No input or output happens here.
  RemoteRuleSet(const Context& ctx, log::ContextLoggerPtr logger, const option::RuleSet& options);
  ~RemoteRuleSet() override;

  // Loads the cached copy, or downloads when there is none.
  Error StartContext(const Context& ctx, adapter::HTTPStartContext* start_context) override;
  // Starts the update task.
  Error PostStart() override;
  Error Close() override;

 private:
  using Clock = std::chrono::system_clock;

  Error LoadBytes(std::span<const uint8_t> content);
  Error Fetch(const Context& ctx, adapter::HTTPStartContext* start_context);
  void UpdateLoop();
  void UpdateOnce();

  Context set_ctx_;
  Context::CancelFunc cancel_;
  std::shared_ptr<adapter::OutboundManager> outbound_;
  option::RuleSet options_;
  std::chrono::nanoseconds update_interval_;
  network::DialerPtr dialer_;
  std::shared_ptr<adapter::CacheFile> cache_file_;
  // Touched by the starting task, then by the update task alone.
  Clock::time_point last_updated_{};
  std::string last_etag_;
  std::chrono::steady_clock::time_point ticks_from_{};

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread update_task_;
};

}  // namespace quorlane::rule
