// Contexts with a service registry of a test's own. Components registered
// in a registry hold the context that carries it, so the two keep each
// other alive until the registry is cleared; a core clears its own on
// close, and a test that builds components without a core clears its own
// through these.
#pragma once

#include "core/common/context.h"
#include "core/common/service/registry.h"

namespace testutil {

// Drops every registration of the context's registry, if it has one.
inline void ClearRegistry(const quorlane::Context& ctx) {
  if (auto registry = ctx.Value<quorlane::service::Registry>()) registry->Clear();
}

// A background context carrying a new registry, cleared when it goes.
class RegistryContext : public quorlane::Context {
 public:
  RegistryContext() : Context(quorlane::service::ContextWithRegistry(Context::Background())) {}
  RegistryContext(const RegistryContext&) = delete;
  RegistryContext& operator=(const RegistryContext&) = delete;
  ~RegistryContext() { ClearRegistry(*this); }
};

}  // namespace testutil
