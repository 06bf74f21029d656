// Fills the type registries with every component type this build knows,
// anew for each core instance.
#pragma once

#include <memory>

#include "core/adapter/registries.h"
#include "core/common/context.h"

namespace quorlane::include {

std::shared_ptr<adapter::InboundRegistry> InboundRegistry();
std::shared_ptr<adapter::OutboundRegistry> OutboundRegistry();
std::shared_ptr<adapter::EndpointRegistry> EndpointRegistry();
std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry();
std::shared_ptr<adapter::ServiceRegistry> ServiceRegistry();

// A context that carries all five registries in both their roles (creation
// and options). A kind the given context already carries keeps its
// registry.
Context WithRegistries(const Context& ctx);

}  // namespace quorlane::include
