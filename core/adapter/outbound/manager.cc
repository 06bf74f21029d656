/*
 * Keeps outbounds in a creation-ordered list and a tag table, with a reverse table from each
 * dependency to the tags that need it. Create and Remove update all three under `access_`, and
 * Remove refuses while the reverse table still names a dependent. The start stage settles the
 * default outbound first, then starts outbounds and endpoints together by dependency; other stages
 * simply walk the outbound list. Items are started on a copied list with the lock released, so
 * they can look up other outbounds here meanwhile.
 */
#include "core/adapter/outbound/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/adapter/manager_util.h"

namespace quorlane::adapter::outbound {

std::string Label(const adapter::Outbound& outbound) { return ItemLabel("outbound", outbound.Type(), outbound.Tag()); }

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& tag) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

}  // namespace

Manager::Manager(LoggerPtr logger, std::shared_ptr<OutboundRegistry> registry,
                 std::shared_ptr<EndpointManager> endpoint, std::string default_tag)
    : logger_(std::move(logger)),
      registry_(std::move(registry)),
      endpoint_(std::move(endpoint)),
      default_tag_(std::move(default_tag)) {}

void Manager::Initialize(FallbackConstructor fallback) {
  std::unique_lock lock(access_);
  default_outbound_fallback_ = std::move(fallback);
}

Error Manager::Start(StartStage stage) {
  std::unique_lock lock(access_);
  // Aborts on a repeated or earlier stage, so the stage is recorded before any item runs.
  CheckStage(started_, stage_, stage);
  started_ = true;
  stage_ = stage;
  if (stage != StartStage::kStart) {
    auto items = outbounds_;
    // Lookups take `access_` too and the mutex is not recursive, so an item calling `Outbound()`
    // from its `Start` would deadlock if this were still held.
    lock.unlock();
    return StartEach(*logger_, items, stage, [](const adapter::Outbound& x) { return Label(x); });
  }
  // Create has already set the default if an outbound carries the tag, so what remains is an
  // endpoint of that name or an error.
  if (!default_tag_.empty() && !default_outbound_) {
    EndpointPtr endpoint = endpoint_ ? endpoint_->Get(default_tag_) : nullptr;
    if (!endpoint) return Error::New("default outbound not found: " + default_tag_);
    default_outbound_ = endpoint;
  }
  if (!default_outbound_) {
    if (!default_outbound_fallback_) {
      std::fprintf(stderr, "missing fallback outbound constructor\n");
      std::abort();
    }
    // Runs with `access_` held exclusively, so the constructor must not call back into this
    // manager.
    auto fallback = default_outbound_fallback_();
    if (!fallback) return Wrap("create direct outbound for fallback", fallback.error());
    OutboundPtr outbound = std::move(fallback).value();
    // Joins the list before it is copied below, so the fallback is started and later closed like a
    // configured outbound.
    outbounds_.push_back(outbound);
    outbound_by_tag_[outbound->Tag()] = outbound;
    default_outbound_ = outbound;
  }
  auto items = outbounds_;
  lock.unlock();
  if (endpoint_)
    for (auto& endpoint : endpoint_->Endpoints()) items.push_back(endpoint);
  return StartInOrder(items);
}

// Repeats passes over the list, starting whatever has all its dependencies started. With a needing
// b and the list [a, b], the first pass skips a and starts b, and the second starts a. A pass that
// starts nothing means the rest are blocked.
Error Manager::StartInOrder(const std::vector<OutboundPtr>& items) {
  taskmonitor::Monitor monitor(*logger_, kStartTimeout);
  std::vector<std::string> started;
  for (;;) {
    bool progress = false;
    for (const auto& item : items) {
      std::string tag = item->Tag();
      if (Contains(started, tag)) continue;
      auto dependencies = item->Dependencies();
      if (!std::all_of(dependencies.begin(), dependencies.end(),
                       [&](const std::string& d) { return Contains(started, d); }))
        continue;
      // Recorded before the start runs, which is harmless to dependents because a failure returns
      // before another item is examined.
      started.push_back(tag);
      progress = true;
      std::string text = "start " + Label(*item);
      Elapsed elapsed(*logger_, text);
      monitor.Start(text);
      Error err = item->Start(StartStage::kStart);
      monitor.Finish();
      elapsed.Finish();
      if (err) return Wrap(text, err);
    }
    if (started.size() >= items.size()) return {};
    if (!progress) return DiagnoseBlocked(items, started);
  }
}

// Follows the first unstarted dependency from the first blocked item until a tag repeats or is
// unknown. If a needs b and b needs a, the chain grows to [a, b], then a repeats and the error
// reads "a -> b -> a".
Error Manager::DiagnoseBlocked(const std::vector<OutboundPtr>& items, const std::vector<std::string>& started) const {
  OutboundPtr current;
  for (const auto& item : items)
    if (!Contains(started, item->Tag())) {
      current = item;
      break;
    }
  std::vector<std::string> chain{current->Tag()};
  for (;;) {
    std::string missing;
    for (const auto& dependency : current->Dependencies())
      if (!Contains(started, dependency)) {
        missing = dependency;
        break;
      }
    if (Contains(chain, missing)) {
      return Error::New(fmt::format("circular outbound dependency: {} -> {}", fmt::join(chain, " -> "), missing));
    }
    OutboundPtr next;
    {
      std::shared_lock lock(access_);
      auto it = outbound_by_tag_.find(missing);
      if (it != outbound_by_tag_.end()) next = it->second;
    }
    if (!next || missing.empty())
      return Error::New(fmt::format("dependency[{}] not found for outbound[{}]", missing, current->Tag()));
    chain.push_back(missing);
    current = next;
  }
}

Error Manager::Close() {
  std::vector<OutboundPtr> items;
  {
    std::unique_lock lock(access_);
    if (!started_) return {};
    started_ = false;
    // Taking the list under the lock lets the closing run without it; a second call finds
    // `started_` false and returns at once.
    items = std::exchange(outbounds_, {});
  }
  return CloseAll(*logger_, items, [](const adapter::Outbound& x) { return Label(x); });
}

// Callers hold `access_` exclusively; null is accepted and clears the default.
void Manager::SetDefault(OutboundPtr outbound) {
  default_outbound_ = std::move(outbound);
  if (started_ && default_outbound_) logger_->Info("updated default outbound to ", default_outbound_->Tag());
}

Error Manager::Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
                      const std::string& type, std::shared_ptr<option::AnyOptions> options) {
  if (tag.empty()) return ErrInvalid();
  auto created = registry_->CreateOutbound(ctx, std::move(router), std::move(logger), tag, type, options);
  if (!created) return created.error();
  OutboundPtr item = std::move(created).value();
  bool started;
  {
    std::shared_lock lock(access_);
    started = started_;
  }
  // Starts the new item before the old one is touched and without the lock, so a failed start
  // leaves the current registration as it was.
  if (started) {
    if (Error err = StartAllStages(*logger_, *item, Label(*item))) {
      (void)item->Close();  // not registered, so not left running
      return err;
    }
  }
  std::unique_lock lock(access_);
  bool replaced_default = false;
  if (auto it = outbound_by_tag_.find(tag); it != outbound_by_tag_.end()) {
    OutboundPtr old = it->second;
    if (started_) {
      // On failure the old item stays registered and the started newcomer is closed instead.
      if (Error err = old->Close()) {
        if (started) (void)item->Close();
        return Wrap("close " + Label(*old), err);
      }
    }
    std::erase(outbounds_, old);
    // Drops the old item's edges before the new ones are added; a stale edge would make Remove
    // refuse a tag that is no longer needed.
    for (const auto& dependency : old->Dependencies()) {
      auto dep = depend_by_tag_.find(dependency);
      if (dep == depend_by_tag_.end()) continue;
      std::erase(dep->second, tag);
      if (dep->second.empty()) depend_by_tag_.erase(dep);
    }
    replaced_default = default_outbound_ == old;
  }
  outbounds_.push_back(item);
  outbound_by_tag_[tag] = item;
  for (const auto& dependency : item->Dependencies()) depend_by_tag_[dependency].push_back(tag);
  // Without a configured tag the first outbound created becomes the default. With "proxy"
  // configured, creating "direct" first leaves the default null until "proxy" arrives.
  if (replaced_default || tag == default_tag_ || (default_tag_.empty() && !default_outbound_)) SetDefault(item);
  return {};
}

OutboundPtr Manager::Default() const {
  std::shared_lock lock(access_);
  return default_outbound_;
}

// An outbound wins over an endpoint with the same tag; the lock is dropped before the endpoint
// manager is asked.
OutboundPtr Manager::Outbound(const std::string& tag) const {
  {
    std::shared_lock lock(access_);
    if (auto it = outbound_by_tag_.find(tag); it != outbound_by_tag_.end()) return it->second;
  }
  if (!endpoint_) return nullptr;
  return endpoint_->Get(tag);
}

std::vector<OutboundPtr> Manager::Outbounds() const {
  std::shared_lock lock(access_);
  return outbounds_;
}

Error Manager::Remove(const std::string& tag) {
  std::unique_lock lock(access_);
  if (!outbound_by_tag_.contains(tag)) return ErrInvalid();
  if (auto dep = depend_by_tag_.find(tag); dep != depend_by_tag_.end() && !dep->second.empty())
    return Error::New(fmt::format("outbound[{}] is depended by {}", tag, fmt::join(dep->second, ", ")));
  OutboundPtr item = Unregister(tag, outbounds_, outbound_by_tag_);
  // The earliest remaining outbound takes over as default, or none if the list is now empty.
  if (default_outbound_ == item) SetDefault(outbounds_.empty() ? nullptr : outbounds_.front());
  for (const auto& dependency : item->Dependencies()) {
    auto dep = depend_by_tag_.find(dependency);
    if (dep == depend_by_tag_.end()) continue;
    std::erase(dep->second, tag);
    if (dep->second.empty()) depend_by_tag_.erase(dep);
  }
  if (!started_) return {};
  return item->Close();
}

}  // namespace quorlane::adapter::outbound
