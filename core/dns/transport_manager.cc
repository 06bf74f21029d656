/*
 * Keeps the DNS servers in a list in creation order and in a map by tag, both under access_, with
 * one server as the default. Create builds a server through the registry, starts it at once if the
 * manager is running, and then registers it; Start brings up those registered before. Start and
 * Close pick up the list under the lock and call the servers after releasing it, while Create and
 * Remove call them with the lock held. Changes of the default go through SetDefault, which also
 * publishes the raw pointer that DefaultUnowned reads without a lock.
 */
#include "core/dns/transport_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/adapter/manager_util.h"

namespace quorlane::dns {
namespace {

constexpr auto kStartWarn = std::chrono::seconds(10);
constexpr auto kCloseWarn = std::chrono::seconds(5);

}  // namespace

std::string Label(const adapter::DNSTransport& transport) {
  return fmt::format("{}[{}]", transport.Type(), transport.Tag());
}

TransportManager::TransportManager(adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
                                   std::shared_ptr<adapter::OutboundManager> outbound, std::string default_tag)
    : logger_(std::move(logger)),
      registry_(std::move(registry)),
      outbound_(std::move(outbound)),
      default_tag_(std::move(default_tag)) {}

// Has to come before the "start" stage if no server may have become the default by then; that
// stage fails with "no fallback" otherwise.
void TransportManager::Initialize(TransportFallback fallback) {
  std::lock_guard lock(access_);
  fallback_ = std::move(fallback);
}

Error TransportManager::Start(adapter::StartStage stage) {
  std::vector<adapter::DNSTransportPtr> items;
  {
    std::lock_guard lock(access_);
    adapter::CheckStage(started_, stage_, stage);
    started_ = true;
    stage_ = stage;
    if (stage == adapter::StartStage::kStart) {
      // A configured name that matches no server is an error and not a case for the fallback,
      // which steps in when no server has become the default.
      if (!default_tag_.empty() && !transport_by_tag_.count(default_tag_))
        return Error::New("default DNS server not found: " + default_tag_);
      if (!default_) {
        if (!fallback_) return Wrap("default DNS server fallback", Error::New("no fallback"));
        // Runs with access_ held exclusively, so the fallback must not call the manager's locking
        // methods.
        auto created = fallback_();
        if (!created) return Wrap("default DNS server fallback", created.error());
        adapter::DNSTransportPtr fallback = std::move(created).value();
        transports_.push_back(fallback);
        transport_by_tag_[fallback->Tag()] = fallback;
        SetDefault(fallback);
      }
    }
    // Copied after the fallback was added, so that it starts with the rest. The lock ends with
    // this block because StartInDependencyOrder may call Transport, which locks access_ again.
    items = transports_;
  }
  if (stage == adapter::StartStage::kStart) return StartInDependencyOrder(items);
  for (const auto& item : items)
    if (Error err = Wrap(fmt::format("{} dns/{}", adapter::StageName(stage), Label(*item)), item->Start(stage)))
      return err;
  return {};
}

// Sweeps the list repeatedly, starting the servers whose dependencies have all started. With a
// needing b and b needing nothing, the first sweep of [a, b] skips a and starts b, and the second
// starts a. A server without dependencies passes at once, since all_of is true for an empty list.
Error TransportManager::StartInDependencyOrder(const std::vector<adapter::DNSTransportPtr>& items) {
  std::set<std::string> started;
  taskmonitor::Monitor monitor(*logger_, kStartWarn);
  while (true) {
    bool progress = false;
    for (const auto& item : items) {
      if (started.count(item->Tag())) continue;
      auto deps = item->Dependencies();
      if (!std::all_of(deps.begin(), deps.end(), [&](const std::string& d) { return started.count(d) > 0; })) continue;
      // Can be marked before Start returns: a failure leaves the function at once, so no dependent
      // is started after it.
      started.insert(item->Tag());
      progress = true;
      const std::string label = "start dns/" + Label(*item);
      monitor.Start(label);
      Error err = item->Start(adapter::StartStage::kStart);
      monitor.Finish();
      if (err) return Wrap(label, err);
    }
    if (started.size() >= items.size()) return {};
    if (progress) continue;
    // No progress: name the cycle or the missing dependency.
    adapter::DNSTransportPtr current;
    for (const auto& item : items)
      if (!started.count(item->Tag())) {
        current = item;
        break;
      }
    // Follows the first unstarted dependency from server to server until a tag repeats or is
    // unknown. If a needs b and b needs a, the path grows to [a, b], the next tag is a, and the
    // error reads "a -> b -> a". If a needs an unknown x, the error names x and a.
    std::vector<std::string> path{current->Tag()};
    while (true) {
      std::string next;
      for (const auto& dep : current->Dependencies())
        if (!started.count(dep)) {
          next = dep;
          break;
        }
      if (std::find(path.begin(), path.end(), next) != path.end())
        return Error::New(fmt::format("circular server dependency: {} -> {}", fmt::join(path, " -> "), next));
      adapter::DNSTransportPtr found = Transport(next);
      if (!found) return Error::New(fmt::format("dependency[{}] not found for server[{}]", next, current->Tag()));
      path.push_back(next);
      current = found;
    }
  }
}

Error TransportManager::Close() {
  std::vector<adapter::DNSTransportPtr> items;
  {
    std::lock_guard lock(access_);
    if (!started_) return {};
    started_ = false;
    // Taking the list out lets the servers close without access_ held. One that fails does not
    // stop the rest; its error is collected for Join.
    items = std::exchange(transports_, {});
  }
  taskmonitor::Monitor monitor(*logger_, kCloseWarn);
  std::vector<Error> errors;
  for (const auto& item : items) {
    const std::string label = "close server/" + Label(*item);
    monitor.Start(label);
    errors.push_back(Wrap(label, item->Close()));
    monitor.Finish();
  }
  return Join(std::move(errors));
}

Error TransportManager::Create(const Context& ctx, adapter::LoggerPtr logger, const std::string& tag,
                               const std::string& type, std::shared_ptr<option::AnyOptions> options) {
  if (tag.empty()) return adapter::ErrInvalid();
  if (type == "fakeip") {
    // Checked before anything is built, so a refused server never exists.
    std::lock_guard lock(access_);
    // With no default named, the first server created becomes the default, so a fakeip server
    // cannot be that first one. After another server has taken the place, the same call passes.
    if (tag == default_tag_ || (default_tag_.empty() && !default_))
      return Error::New("default server cannot be fakeip");
    // The same tag is let through, so a fakeip server can be replaced by a new one.
    if (!fakeip_tag_.empty() && fakeip_tag_ != tag) return Error::New("multiple fakeip server are not supported");
  }
  auto created = registry_->CreateDNSTransport(ctx, std::move(logger), tag, type, options);
  if (!created) return created.error();
  adapter::DNSTransportPtr item = std::move(created).value();
  std::lock_guard lock(access_);
  if (started_) {
    // A late server catches up on all stages before it is registered, so a failure here leaves the
    // list, the map and the default as they were.
    for (adapter::StartStage stage : adapter::kAllStages) {
      if (Error err = item->Start(stage)) {
        (void)item->Close();  // never registered, so never left running
        return Wrap(fmt::format("{} dns/{}", adapter::StageName(stage), Label(*item)), err);
      }
    }
  }
  if (auto it = transport_by_tag_.find(tag); it != transport_by_tag_.end()) {
    adapter::DNSTransportPtr old = it->second;
    // The old server closes before the new one takes its tag. If that fails, the new one is closed
    // and the old one stays registered.
    if (started_)
      if (Error err = old->Close()) {
        (void)item->Close();
        return Wrap("close dns/" + Label(*old), err);
      }
    std::erase(transports_, old);
    // Clearing the default lets the replacement take it over below. It also makes `changed` false
    // there, so replacing the default under its own tag logs nothing.
    if (default_ == old) SetDefault(nullptr);
  }
  transports_.push_back(item);
  transport_by_tag_[tag] = item;
  for (const auto& dep : item->Dependencies()) {
    // Recorded for Remove, which refuses a server that others need. A server created again under
    // its tag is not listed twice.
    auto& dependents = depend_by_tag_[dep];
    if (std::find(dependents.begin(), dependents.end(), tag) == dependents.end()) dependents.push_back(tag);
  }
  if (item->Type() != "fakeip" && (tag == default_tag_ || (default_tag_.empty() && !default_))) {
    const bool changed = default_ != nullptr;
    SetDefault(item);
    if (started_ && changed) logger_->Info("updated default server to ", tag);
  }
  if (type == "fakeip") {
    fakeip_tag_ = tag;
    fakeip_ = std::dynamic_pointer_cast<adapter::FakeIPTransport>(item);
  }
  return {};
}

void TransportManager::SetDefault(adapter::DNSTransportPtr item) {
  // The old default moves to the retired list before the new pointer is published, so a reader
  // still holding the old raw pointer keeps a live object. The release store pairs with the
  // acquire load in DefaultUnowned.
  if (default_) retired_defaults_.push_back(std::move(default_));
  default_ = std::move(item);
  default_unowned_.store(default_.get(), std::memory_order_release);
}

adapter::DNSTransportPtr TransportManager::Default() const {
  std::shared_lock lock(access_);
  return default_;
}

std::shared_ptr<adapter::FakeIPTransport> TransportManager::FakeIP() const {
  std::shared_lock lock(access_);
  return fakeip_;
}

adapter::DNSTransportPtr TransportManager::Transport(const std::string& tag) const {
  std::shared_lock lock(access_);
  auto it = transport_by_tag_.find(tag);
  return it == transport_by_tag_.end() ? nullptr : it->second;
}

std::vector<adapter::DNSTransportPtr> TransportManager::Transports() const {
  std::shared_lock lock(access_);
  return transports_;
}

Error TransportManager::Remove(const std::string& tag) {
  std::lock_guard lock(access_);
  auto it = transport_by_tag_.find(tag);
  if (it == transport_by_tag_.end()) return adapter::ErrInvalid();
  adapter::DNSTransportPtr item = it->second;
  // Everything that can refuse is checked before anything changes.
  if (auto dep = depend_by_tag_.find(tag); dep != depend_by_tag_.end() && !dep->second.empty())
    return Error::New(fmt::format("server[{}] is depended by {}", tag, fmt::join(dep->second, ", ")));
  // The successor is the first other server in creation order: removing a from [a, b, c] makes b
  // the default. With no other server left, it stays null and the default is cleared.
  adapter::DNSTransportPtr next_default;
  if (default_ == item) {
    for (const auto& other : transports_)
      if (other != item) {
        next_default = other;
        break;
      }
    if (next_default && next_default->Type() == "fakeip") return Error::New("default server cannot be fakeip");
  }
  transport_by_tag_.erase(it);
  std::erase(transports_, item);
  if (default_ == item) {
    SetDefault(next_default);
    if (next_default) logger_->Info("updated default server to ", next_default->Tag());
  }
  // Withdraws this server from the lists of those it depended on, so that they can be removed in
  // turn.
  for (const auto& dep : item->Dependencies()) {
    auto d = depend_by_tag_.find(dep);
    if (d == depend_by_tag_.end()) continue;
    std::erase(d->second, tag);
    if (d->second.empty()) depend_by_tag_.erase(d);
  }
  if (started_) (void)item->Close();
  return {};
}

}  // namespace quorlane::dns
