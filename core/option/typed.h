// Typed entries: {"type": ..., "tag": ..., <the type's own keys>}. The type
// picks the record from the kind's options registry in the context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/json/merge.h"
#include "core/common/service/registry.h"
#include "core/option/options_registry.h"

namespace quorlane::option {

// The header of a typed entry: exactly "type" and "tag".
struct TypedHeader {
  std::string type;
  std::string tag;
  template <class V>
  void Fields(V& v) {
    v.Field("type", type);
    v.Field("tag", tag);
  }
};

// What differs between the four kinds of typed entries.
struct TypedKindTexts {
  const char* no_registry;
  const char* unknown_type;
  const char* legacy_fields;  // null: not checked
  bool refuse_dns_type;
};

// Makes a fresh record for a type name, or null for an unknown one.
using OptionsFactory = std::function<std::shared_ptr<AnyOptions>(std::string_view)>;

// `factory` is null when the context carries no registry of the kind.
Error DecodeTypedEntry(const json::Value& object, json::DecodeState& state, const TypedKindTexts& texts,
                       const OptionsFactory* factory, std::string& type, std::string& tag,
                       std::shared_ptr<AnyOptions>& options);
Result<json::Value> EncodeTypedEntry(const std::string& type, const std::string& tag,
                                     const std::shared_ptr<AnyOptions>& options, json::EncodeState& state);

template <typename Kind>
struct TypedKindTraits;
template <>
struct TypedKindTraits<InboundKind> {
  static constexpr TypedKindTexts kTexts{"missing inbound fields registry in context", "unknown inbound type: ",
                                         "legacy inbound fields are deprecated in quorlane 1.11.0 and removed in "
                                         "quorlane 1.13.0, checkout migration: ",
                                         false};
};
template <>
struct TypedKindTraits<OutboundKind> {
  static constexpr TypedKindTexts kTexts{"missing outbound options registry in context", "unknown outbound type: ",
                                         "legacy inbound fields are deprecated in quorlane 1.11.0 and removed in "
                                         "quorlane 1.13.0, use rule actions instead",
                                         true};
};
template <>
struct TypedKindTraits<EndpointKind> {
  static constexpr TypedKindTexts kTexts{"missing endpoint fields registry in context",
                                         "unknown endpoint type: ", nullptr, false};
};
template <>
struct TypedKindTraits<ServiceKind> {
  static constexpr TypedKindTexts kTexts{"missing service fields registry in context",
                                         "unknown service type: ", nullptr, false};
};

template <typename Kind>
struct TypedEntry {
  std::string type;
  std::string tag;
  std::shared_ptr<AnyOptions> options;

  Error DecodeJSON(const json::Value& object, json::DecodeState& state) {
    auto registry = service::FromContext<OptionsRegistry<Kind>>(state.ctx);
    OptionsFactory factory;
    if (registry) factory = [&registry](std::string_view name) { return registry->CreateOptions(name); };
    return DecodeTypedEntry(object, state, TypedKindTraits<Kind>::kTexts, registry ? &factory : nullptr, type, tag,
                            options);
  }
  Result<json::Value> EncodeJSON(json::EncodeState& state) const { return EncodeTypedEntry(type, tag, options, state); }

  // The record as its type, or null.
  template <typename T>
  const T* OptionsAs() const {
    return options ? options->template As<T>() : nullptr;
  }
};

using Inbound = TypedEntry<InboundKind>;
using Outbound = TypedEntry<OutboundKind>;
using Endpoint = TypedEntry<EndpointKind>;
using Service = TypedEntry<ServiceKind>;

}  // namespace quorlane::option
