#include "core/include/registry.h"

#include "core/common/service/registry.h"
#include "core/option/options_registry.h"

// Each kind's registry is filled in a unit of its own (<kind>_registry.cc):
// binding a type instantiates the codec of its option record, and one unit
// for every kind would be the slowest of the build.

namespace quorlane::include {
namespace {

template <typename Creation, typename OptionsRole, typename Build>
Context WithKind(const Context& ctx, Build build) {
  if (service::FromContext<Creation>(ctx)) return ctx;
  auto registry = build();
  service::Register<Creation>(ctx, registry);
  service::Register<OptionsRole>(ctx, registry);
  return ctx;
}

}  // namespace

Context WithRegistries(const Context& parent) {
  Context ctx = service::ContextWithRegistry(parent);
  WithKind<adapter::InboundRegistry, option::InboundOptionsRegistry>(ctx, InboundRegistry);
  WithKind<adapter::OutboundRegistry, option::OutboundOptionsRegistry>(ctx, OutboundRegistry);
  WithKind<adapter::EndpointRegistry, option::EndpointOptionsRegistry>(ctx, EndpointRegistry);
  WithKind<adapter::DNSTransportRegistry, option::DNSTransportOptionsRegistry>(ctx, DNSTransportRegistry);
  WithKind<adapter::ServiceRegistry, option::ServiceOptionsRegistry>(ctx, ServiceRegistry);
  return ctx;
}

}  // namespace quorlane::include
