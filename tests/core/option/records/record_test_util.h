// Reading and writing single component entries the way the configuration
// reader does, for the record tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/common/json/document.h"
#include "core/common/service/registry.h"
#include "core/include/registry.h"
#include "core/option/options.h"
#include "core/option/typed.h"

namespace quorlane::option::testing {

inline Context Registries() { return include::WithRegistries(Context::Background()); }

// A document holding `entry` as the only item of the list `list`
// ("inbounds", "outbounds", "endpoints" or "services").
inline std::string DocumentWith(std::string_view list, std::string_view entry) {
  return "{\"" + std::string(list) + "\":[" + std::string(entry) + "]}";
}

inline Result<Options> ReadEntry(std::string_view list, std::string_view entry, const Context& ctx = Registries()) {
  return ReadConfigDocument(ctx, DocumentWith(list, entry));
}

// The error text of reading, or "" when the entry reads.
inline std::string ReadError(std::string_view list, std::string_view entry) {
  auto r = ReadEntry(list, entry);
  return r.ok() ? std::string() : r.error().Text();
}

// The one entry of `list` written back, or the error text.
inline std::string WrittenEntry(const Options& options, std::string_view list) {
  auto text = WriteConfigDocument(Registries(), options);
  if (!text.ok()) return "error: " + text.error().Text();
  auto tree = json::ParseJSON(*text);
  if (!tree.ok()) return "error: " + tree.error().Text();
  const json::Value& items = (*tree)[std::string(list)];
  if (!items.is_array() || items.size() != 1) return "error: no single entry in " + *text;
  return items[0].dump();
}

// DNS server entries read and written through the DNS server registry,
// with the typed-entry machinery the "dns" section uses.
struct DNSServerEntry {
  std::string type;
  std::string tag;
  std::shared_ptr<AnyOptions> options;
};

inline Result<DNSServerEntry> ReadDNSServer(std::string_view text, const Context& ctx = Registries()) {
  auto value = json::ParseJSON(text);
  if (!value.ok()) return value.error();
  auto registry = service::FromContext<DNSTransportOptionsRegistry>(ctx);
  OptionsFactory factory = [&registry](std::string_view name) { return registry->CreateOptions(name); };
  static constexpr TypedKindTexts kTexts{"no DNS server registry", "unknown DNS server type: ", nullptr, false};
  json::DecodeState state{ctx, true, {}, {}};
  DNSServerEntry entry;
  if (Error e = DecodeTypedEntry(*value, state, kTexts, &factory, entry.type, entry.tag, entry.options)) return e;
  if (state.first_soft) return state.first_soft;
  return entry;
}

inline std::string WrittenDNSServer(const DNSServerEntry& entry) {
  json::EncodeState state{Registries()};
  auto v = EncodeTypedEntry(entry.type, entry.tag, entry.options, state);
  return v.ok() ? v->dump() : "error: " + v.error().Text();
}

}  // namespace quorlane::option::testing
