// Owns the configured DNS servers by tag and starts and closes them with
// the core.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/adapter/dns.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"

namespace quorlane::dns {

// Makes the server used when the configuration names none.
using TransportFallback = std::function<Result<adapter::DNSTransportPtr>()>;

class TransportManager final : public adapter::DNSTransportManager {
 public:
  // `default_tag` is the DNS section's "final", empty when none.
  TransportManager(adapter::LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
                   std::shared_ptr<adapter::OutboundManager> outbound, std::string default_tag);

  void Initialize(TransportFallback fallback);

  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  Error Create(const Context& ctx, adapter::LoggerPtr logger, const std::string& tag, const std::string& type,
               std::shared_ptr<option::AnyOptions> options) override;
  adapter::DNSTransportPtr Default() const override;
  const adapter::DNSTransport* DefaultUnowned() const override {
    return default_unowned_.load(std::memory_order_acquire);
  }
  adapter::DNSTransportPtr Transport(const std::string& tag) const override;
  std::vector<adapter::DNSTransportPtr> Transports() const override;
  Error Remove(const std::string& tag) override;
  std::shared_ptr<adapter::FakeIPTransport> FakeIP() const override;

 private:
  // Under access_: makes `item` the default, keeping the one before alive
  // for the readers of DefaultUnowned.
  void SetDefault(adapter::DNSTransportPtr item);
  // Starts the servers at the "start" stage, each after its dependencies.
  Error StartInDependencyOrder(const std::vector<adapter::DNSTransportPtr>& items);
  adapter::LoggerPtr logger_;
  std::shared_ptr<adapter::DNSTransportRegistry> registry_;
  std::shared_ptr<adapter::OutboundManager> outbound_;
  std::string default_tag_;
  // Read by every query, from every thread; written by changes only.
  mutable std::shared_mutex access_;
  bool started_ = false;
  adapter::StartStage stage_ = adapter::StartStage::kInitialize;
  std::vector<adapter::DNSTransportPtr> transports_;
  std::map<std::string, adapter::DNSTransportPtr, std::less<>> transport_by_tag_;
  // Dependency tag -> tags of the servers that depend on it, in creation order.
  std::map<std::string, std::vector<std::string>, std::less<>> depend_by_tag_;
  adapter::DNSTransportPtr default_;
  std::atomic<const adapter::DNSTransport*> default_unowned_{nullptr};
  // Servers that were the default once, kept while the manager lives.
  std::vector<adapter::DNSTransportPtr> retired_defaults_;
  std::shared_ptr<adapter::FakeIPTransport> fakeip_;
  std::string fakeip_tag_;
  TransportFallback fallback_;
};

// "type[tag]".
std::string Label(const adapter::DNSTransport& transport);

}  // namespace quorlane::dns
