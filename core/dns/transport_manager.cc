#include "core/dns/transport_manager.h"

#include <algorithm>
#include <utility>

#include "core/adapter/manager_util.h"

namespace quorlane::dns {

std::string Label(const adapter::DNSTransport& transport) {
  return adapter::ItemLabel("dns", transport.Type(), transport.Tag());
}

TransportManager::TransportManager(adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
                                   std::shared_ptr<adapter::OutboundManager> outbound, std::string default_tag)
    : logger_(std::move(logger)),
      registry_(std::move(registry)),
      outbound_(std::move(outbound)),
      default_tag_(std::move(default_tag)) {}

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
    items = transports_;
  }
  for (const auto& item : items)
    if (Error err = adapter::StartItem(*logger_, item.get(), stage, Label(*item))) return err;
  return {};
}

Error TransportManager::Close() {
  std::vector<adapter::DNSTransportPtr> items;
  {
    std::lock_guard lock(access_);
    if (!started_) return {};
    started_ = false;
    items = std::exchange(transports_, {});
  }
  taskmonitor::Monitor monitor(*logger_, adapter::kCloseTimeout);
  std::vector<Error> errors;
  for (const auto& item : items) errors.push_back(adapter::CloseItem(*logger_, monitor, item.get(), Label(*item)));
  return Join(std::move(errors));
}

Error TransportManager::Create(const Context& ctx, adapter::LoggerPtr logger, const std::string& tag,
                               const std::string& type, std::shared_ptr<option::AnyOptions> options) {
  if (tag.empty()) return adapter::ErrInvalid();
  if (type == "fakeip") {
    if (tag == default_tag_) return Error::New("default server cannot be fakeip");
    std::lock_guard lock(access_);
    for (const auto& existing : transports_)
      if (existing->Type() == "fakeip" && existing->Tag() != tag)
        return Error::New("multiple fakeip server are not supported");
  }
  auto created = registry_->CreateDNSTransport(ctx, std::move(logger), tag, type, options);
  if (!created) return created.error();
  adapter::DNSTransportPtr item = std::move(created).value();
  std::lock_guard lock(access_);
  if (started_) {
    if (Error err = adapter::StartAllStages(*logger_, item.get(), Label(*item))) {
      (void)item->Close();  // not registered, so not left running
      return err;
    }
  }
  if (auto it = transport_by_tag_.find(tag); it != transport_by_tag_.end()) {
    adapter::DNSTransportPtr old = it->second;
    if (started_) (void)old->Close();
    std::erase(transports_, old);
  }
  transports_.push_back(item);
  transport_by_tag_[tag] = item;
  return {};
}

adapter::DNSTransportPtr TransportManager::Default() const {
  std::lock_guard lock(access_);
  if (auto it = transport_by_tag_.find(default_tag_); !default_tag_.empty() && it != transport_by_tag_.end())
    return it->second;
  return transports_.empty() ? nullptr : transports_.front();
}

adapter::DNSTransportPtr TransportManager::Transport(const std::string& tag) const {
  std::lock_guard lock(access_);
  auto it = transport_by_tag_.find(tag);
  return it == transport_by_tag_.end() ? nullptr : it->second;
}

std::vector<adapter::DNSTransportPtr> TransportManager::Transports() const {
  std::lock_guard lock(access_);
  return transports_;
}

Error TransportManager::Remove(const std::string& tag) {
  adapter::DNSTransportPtr item;
  bool started;
  {
    std::lock_guard lock(access_);
    auto it = transport_by_tag_.find(tag);
    if (it == transport_by_tag_.end()) return adapter::ErrInvalid();
    item = it->second;
    transport_by_tag_.erase(it);
    std::erase(transports_, item);
    started = started_;
  }
  return started ? item->Close() : Error{};
}

}  // namespace quorlane::dns
