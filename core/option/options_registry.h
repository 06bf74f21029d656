// The options role of the type registries: a fresh, empty record for a
// type name. One interface per kind, so each is found in the context's
// service registry by its own type.
#pragma once

#include <memory>
#include <string_view>

#include "core/option/any_options.h"

namespace quorlane::option {

template <typename Kind>
class OptionsRegistry {
 public:
  virtual ~OptionsRegistry() = default;
  // A new record of the type bound to `type`, or null when none is.
  virtual std::shared_ptr<AnyOptions> CreateOptions(std::string_view type) const = 0;
};

struct InboundKind {};
struct OutboundKind {};
struct EndpointKind {};
struct ServiceKind {};
struct DNSTransportKind {};

using InboundOptionsRegistry = OptionsRegistry<InboundKind>;
using OutboundOptionsRegistry = OptionsRegistry<OutboundKind>;
using EndpointOptionsRegistry = OptionsRegistry<EndpointKind>;
using ServiceOptionsRegistry = OptionsRegistry<ServiceKind>;
using DNSTransportOptionsRegistry = OptionsRegistry<DNSTransportKind>;

}  // namespace quorlane::option
