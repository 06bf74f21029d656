// Prepares a context for decoding a configuration and building a core from
// it: the five type registries in their options and creation roles.
#pragma once

#include <memory>

#include "core/adapter/registries.h"
#include "core/common/context.h"

namespace quorlane::kellu {

// Stores each given registry unless the context already carries one of
// that kind; gives the context a service registry when it has none.
quorlane::Context Context(const quorlane::Context& ctx, std::shared_ptr<adapter::InboundRegistry> inbound,
                          std::shared_ptr<adapter::OutboundRegistry> outbound,
                          std::shared_ptr<adapter::EndpointRegistry> endpoint,
                          std::shared_ptr<adapter::DNSTransportRegistry> dns_transport,
                          std::shared_ptr<adapter::ServiceRegistry> service);

}  // namespace quorlane::kellu
