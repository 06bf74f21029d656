// The five type registries of a core instance.
#pragma once

#include <memory>

#include "core/adapter/type_registry.h"
#include "core/common/context.h"

namespace quorlane::log {
// Forward declarations suffice for the shared pointers below, sparing includers the full
// definitions.
class ContextLogger;
}

namespace quorlane::adapter {

class Inbound;
class Outbound;
class Endpoint;
class Service;
class DNSTransport;
class Router;

using LoggerPtr = std::shared_ptr<log::ContextLogger>;
using RouterPtr = std::shared_ptr<Router>;

class InboundRegistry : public TypeRegistry<option::InboundKind, Inbound, const Context&, RouterPtr, LoggerPtr> {
 public:
  InboundRegistry() : TypeRegistry("inbound type not found: ") {}
};

// The types after `Outbound` are the creation arguments, in the order the outbound manager passes
// them ahead of tag, type and options.
class OutboundRegistry : public TypeRegistry<option::OutboundKind, Outbound, const Context&, RouterPtr, LoggerPtr> {
 public:
  OutboundRegistry() : TypeRegistry("outbound type not found: ") {}
  // Forwarding keeps moved arguments as rvalues, so the router and logger pointers the outbound
  // manager gives up are not turned into copies here.
  template <typename... A>
  auto CreateOutbound(A&&... args) const {
    return Create(std::forward<A>(args)...);
  }
};

class EndpointRegistry : public TypeRegistry<option::EndpointKind, Endpoint, const Context&, RouterPtr, LoggerPtr> {
 public:
  EndpointRegistry() : TypeRegistry("endpoint type not found: ") {}
};

// Takes no router in its creation arguments, unlike the inbound, outbound and endpoint registries.
class ServiceRegistry : public TypeRegistry<option::ServiceKind, Service, const Context&, LoggerPtr> {
 public:
  ServiceRegistry() : TypeRegistry("service type not found: ") {}
};

// Also created without a router, from just a context and a logger ahead of the remaining
// arguments.
class DNSTransportRegistry : public TypeRegistry<option::DNSTransportKind, DNSTransport, const Context&, LoggerPtr> {
 public:
  DNSTransportRegistry() : TypeRegistry("transport type not found: ") {}
  template <typename... A>
  auto CreateDNSTransport(A&&... args) const {
    return Create(std::forward<A>(args)...);
  }
};

}  // namespace quorlane::adapter
