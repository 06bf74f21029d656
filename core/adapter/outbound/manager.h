// Owns the configured outbounds by tag, keeps the default outbound, and
// starts outbounds and endpoints in the order their dependencies need.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>

#include "core/adapter/endpoint.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"

namespace quorlane::adapter::outbound {

// Makes the outbound used when the configuration leaves no default.
using FallbackConstructor = std::function<Result<OutboundPtr>()>;

class Manager final : public OutboundManager {
 public:
  // `default_tag` is the route's "final" tag, empty when none.
  Manager(LoggerPtr logger, std::shared_ptr<OutboundRegistry> registry, std::shared_ptr<EndpointManager> endpoint,
          std::string default_tag);

  // Stores the fallback constructor; called before any stage.
  void Initialize(FallbackConstructor fallback);

  Error Start(StartStage stage) override;
  Error Close() override;
  Error Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag, const std::string& type,
               std::shared_ptr<option::AnyOptions> options) override;
  OutboundPtr Default() const override;
  OutboundPtr Outbound(const std::string& tag) const override;
  std::vector<OutboundPtr> Outbounds() const override;
  Error Remove(const std::string& tag) override;

 private:
  Error StartInOrder(const std::vector<OutboundPtr>& items);
  Error DiagnoseBlocked(const std::vector<OutboundPtr>& items, const std::vector<std::string>& started) const;
  void SetDefault(OutboundPtr outbound);

  LoggerPtr logger_;
  std::shared_ptr<OutboundRegistry> registry_;
  std::shared_ptr<EndpointManager> endpoint_;
  std::string default_tag_;
  mutable std::shared_mutex access_;
  bool started_ = false;
  StartStage stage_ = StartStage::kInitialize;
  std::vector<OutboundPtr> outbounds_;
  std::map<std::string, OutboundPtr, std::less<>> outbound_by_tag_;
  std::map<std::string, std::vector<std::string>, std::less<>> depend_by_tag_;
  OutboundPtr default_outbound_;
  FallbackConstructor default_outbound_fallback_;
};

// "outbound/type[tag]" (endpoints too, where they start as outbounds).
std::string Label(const adapter::Outbound& outbound);

}  // namespace quorlane::adapter::outbound
