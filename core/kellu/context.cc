/*
 * Puts type registries built by the caller into a context. For each of the five kinds, Attach
 * stores the given object under both its creation and its options interface, so decoding and
 * construction share it.
 */
#include "core/kellu/context.h"

#include "core/common/service/registry.h"

namespace quorlane::kellu {
namespace {

template <typename Creation, typename OptionsRole>
void Attach(const quorlane::Context& ctx, std::shared_ptr<Creation> registry) {
  // A null registry leaves its kind absent, and one already in the context wins over the argument.
  // Only the creation role is looked up; it stands for both.
  if (!registry || service::FromContext<Creation>(ctx)) return;
  service::Register<Creation>(ctx, registry);
  service::Register<OptionsRole>(ctx, registry);
}

}  // namespace

quorlane::Context Context(const quorlane::Context& parent, std::shared_ptr<adapter::InboundRegistry> inbound,
                          std::shared_ptr<adapter::OutboundRegistry> outbound,
                          std::shared_ptr<adapter::EndpointRegistry> endpoint,
                          std::shared_ptr<adapter::DNSTransportRegistry> dns_transport,
                          std::shared_ptr<adapter::ServiceRegistry> service) {
  quorlane::Context ctx = service::ContextWithRegistry(parent);
  Attach<adapter::InboundRegistry, option::InboundOptionsRegistry>(ctx, std::move(inbound));
  Attach<adapter::OutboundRegistry, option::OutboundOptionsRegistry>(ctx, std::move(outbound));
  Attach<adapter::EndpointRegistry, option::EndpointOptionsRegistry>(ctx, std::move(endpoint));
  Attach<adapter::DNSTransportRegistry, option::DNSTransportOptionsRegistry>(ctx, std::move(dns_transport));
  Attach<adapter::ServiceRegistry, option::ServiceOptionsRegistry>(ctx, std::move(service));
  return ctx;
}

}  // namespace quorlane::kellu
