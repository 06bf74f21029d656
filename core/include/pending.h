// Binding of a type whose component this build does not construct yet.
#pragma once

#include <fmt/format.h>

#include <string>

namespace quorlane::include {

template <typename T, typename Registry>
void Pending(Registry& registry, const char* kind, const std::string& name) {
  registry.template RegisterStub<T>(name, fmt::format("{} type {} is not available in this build", kind, name));
}

}  // namespace quorlane::include
