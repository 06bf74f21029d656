/*
 * Keeps a rule set up to date from a URL. StartContext picks the dialer and restores the cached
 * copy or downloads one; PostStart then starts a thread that calls Fetch at each interval until
 * Close. The update time and the etag have no lock, which relies on PostStart being called after
 * StartContext has returned. When there is a cache file, Fetch writes them to it together with the
 * content, so they survive a restart.
 */
#include "core/route/rule/rule_set_remote.h"

#include <malloc.h>

#include "core/adapter/cache_file.h"
#include "core/common/service/registry.h"
#include "core/route/rule/rule_set_fetch.h"

namespace quorlane::rule {

RemoteRuleSet::RemoteRuleSet(const Context& ctx, log::ContextLoggerPtr logger, const option::RuleSet& options)
    : RuleSetBase(ctx, std::move(logger), options.tag),
      outbound_(service::FromContext<adapter::OutboundManager>(ctx)),
      options_(options) {
  // A child context of its own, so that Close can abort a download without ending `ctx`.
  std::tie(set_ctx_, cancel_) = ctx.WithCancel();
  const auto configured = options.remote_options.update_interval.value;
  // A zero or negative interval means the default of 24 hours.
  update_interval_ = configured > std::chrono::nanoseconds::zero()
                         ? std::chrono::duration_cast<std::chrono::nanoseconds>(configured)
                         : std::chrono::nanoseconds(kDefaultUpdateInterval);
}

RemoteRuleSet::~RemoteRuleSet() { (void)Close(); }

Error RemoteRuleSet::LoadBytes(std::span<const uint8_t> content) {
  if (options_.format != option::kRuleSetFormatBinary && options_.format != option::kRuleSetFormatSource)
    return Error::New("unknown rule-set format: " + options_.format);
  auto records = DecodeRuleSetContent(options_.format, content);
  if (!records) return records.error();
  return LoadRules(*records);
}

Error RemoteRuleSet::StartContext(const Context& ctx, adapter::HTTPStartContext* start_context) {
  cache_file_ = service::FromContext<adapter::CacheFile>(ctx_);
  const std::string& detour = options_.remote_options.download_detour;
  if (!detour.empty()) {
    auto outbound = outbound_ ? outbound_->Outbound(detour) : nullptr;
    if (!outbound) return Error::New("download detour not found: " + detour);
    dialer_ = outbound;
  } else {
    dialer_ = outbound_ ? outbound_->Default() : nullptr;
    if (!dialer_) return Error::New("missing default outbound");
  }
  if (cache_file_) {
    if (auto saved = cache_file_->LoadRuleSet(tag_)) {
      if (Error e = LoadBytes(saved->content)) return Wrap("restore cached rule-set", e);
      last_updated_ = saved->last_updated;
      last_etag_ = saved->last_etag;
    }
  }
  // The epoch marks that nothing was restored. A cached copy is used however old it is, and
  // UpdateLoop refreshes it when it is overdue, so the start does not wait for the network.
  if (last_updated_ == Clock::time_point{})
    if (Error e = Fetch(ctx, start_context)) return Wrap("initial rule-set: " + tag_, e);
  ticks_from_ = std::chrono::steady_clock::now();
  return {};
}

Error RemoteRuleSet::Fetch(const Context& ctx, adapter::HTTPStartContext* start_context) {
  const std::string& url = options_.remote_options.url;
  logger_->Debug("updating rule-set ", tag_, " from URL: ", RedactURL(url));
  // At start the client comes from the start context, so downloads can share it; the update task
  // passes null and gets a client for this one fetch.
  std::shared_ptr<adapter::HTTPClient> client =
      start_context ? start_context->HTTPClient(options_.remote_options.download_detour, dialer_)
                    : std::make_shared<adapter::HTTPClient>(ctx_, dialer_);
  auto response = FetchRuleSet(ctx, *client, url, last_etag_);
  if (!response) return response.error();
  if (response->status == 200) {
    // Loaded before anything is recorded: content that fails to decode leaves etag, time and cache
    // as they were, so the next request does not ask with the etag of rules that were never
    // loaded.
    if (Error e = LoadBytes(response->body)) return e;
    if (!response->etag.empty()) last_etag_ = response->etag;
    last_updated_ = Clock::now();
    if (cache_file_) {
      adapter::SavedBinary saved;
      saved.content = std::move(response->body);
      // The cache gets whole seconds: 12:00:05.7 is saved as 12:00:05.
      saved.last_updated = std::chrono::floor<std::chrono::seconds>(last_updated_);
      saved.last_etag = last_etag_;
      // The new rules are already in use, so a failing save is only logged.
      if (Error e = cache_file_->SaveRuleSet(tag_, saved)) logger_->Error("save rule-set cache: ", e);
    }
    logger_->Info("updated rule-set ", tag_);
    return {};
  }
  if (response->status == 304) {
    last_updated_ = Clock::now();
    if (cache_file_) {
      // Only the time is renewed; content and etag stay as saved. Otherwise a restart could take
      // the copy for overdue and fetch at once.
      if (auto saved = cache_file_->LoadRuleSet(tag_)) {
        saved->last_updated = std::chrono::floor<std::chrono::seconds>(last_updated_);
        if (Error e = cache_file_->SaveRuleSet(tag_, *saved)) {
          logger_->Error("save rule-set updated time: ", e);
          return {};
        }
      }
    }
    logger_->Info("update rule-set ", tag_, ": not modified");
    return {};
  }
  return Error::New("unexpected status: " + std::to_string(response->status) + " " + response->reason);
}

Error RemoteRuleSet::PostStart() {
  std::lock_guard lock(stop_mu_);
  // Checked under the lock, so no thread starts once Close has set stopped_; a second call finds
  // the thread and does nothing.
  if (!stopped_ && !update_task_.joinable()) update_task_ = std::thread([this] { UpdateLoop(); });
  return {};
}

// A failed update keeps the current rules and waits for the next tick.
void RemoteRuleSet::UpdateOnce() {
  if (Error e = Fetch(set_ctx_, nullptr)) {
    logger_->Error("fetch rule-set ", tag_, ": ", e);
    return;
  }
  if (!Referenced()) DropRules();
}

void RemoteRuleSet::UpdateLoop() {
  // The age is measured in wall-clock time, which means something across restarts; the ticks use
  // the steady clock, which setting the system time does not move.
  if (Clock::now() - last_updated_ > update_interval_) UpdateOnce();
  auto next = ticks_from_ + update_interval_;
  for (;;) {
    // Returns heap memory freed by the last load to the system before a long wait.
    malloc_trim(0);
    {
      std::unique_lock lock(stop_mu_);
      if (stop_cv_.wait_until(lock, next, [&] { return stopped_; })) return;
    }
    // Ticks missed while a download ran are dropped, as a ticker does.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += update_interval_;
    // `next` now lies in the future. With an hourly interval and a download that ran from 11:00 to
    // 13:30, the tick of 12:00 fires at once, `next` moves on to 14:00, and one update runs here
    // instead of two.
    UpdateOnce();
  }
}

Error RemoteRuleSet::Close() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return {};
    // Set under the lock, so the thread cannot miss it between its check and its wait.
    stopped_ = true;
  }
  DropRules();
  // Cancelling ends a download in flight, which join() would otherwise sit out. stop_mu_ is free
  // again by now, since the thread needs it to leave its wait.
  cancel_();
  stop_cv_.notify_all();
  if (update_task_.joinable()) update_task_.join();
  return {};
}

}  // namespace quorlane::rule
