// Owns the configured inbounds by tag; lookups fall back to the endpoints.
#pragma once

#include <map>
#include <mutex>

#include "core/adapter/endpoint.h"
#include "core/adapter/inbound.h"
#include "core/adapter/registries.h"

namespace quorlane::adapter::inbound {

class Manager final : public InboundManager {
 public:
  Manager(LoggerPtr logger, std::shared_ptr<InboundRegistry> registry, std::shared_ptr<EndpointManager> endpoint);

  Error Start(StartStage stage) override;
  Error Close() override;
  Error Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag, const std::string& type,
               std::shared_ptr<option::AnyOptions> options) override;
  InboundPtr Get(const std::string& tag) const override;
  std::vector<InboundPtr> Inbounds() const override;
  // Closes the inbound only if the manager is started; an unknown tag gives ErrInvalid().
  Error Remove(const std::string& tag) override;

 private:
  LoggerPtr logger_;
  std::shared_ptr<InboundRegistry> registry_;
  // Asked only for tags that have no inbound here. It may be null, and such a lookup then gives
  // null.
  std::shared_ptr<EndpointManager> endpoint_;
  // Guards the four members below; mutable because the const lookups lock it too.
  mutable std::mutex access_;
  bool started_ = false;
  // The stage last passed to Start, recorded before the inbounds run it, so it stands even if one
  // of them fails.
  StartStage stage_ = StartStage::kInitialize;
  std::vector<InboundPtr> inbounds_;
  std::map<std::string, InboundPtr, std::less<>> inbound_by_tag_;
};

// "inbound/type[tag]".
std::string Label(const Inbound& inbound);

}  // namespace quorlane::adapter::inbound
