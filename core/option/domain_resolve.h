// DomainResolveOptions: which DNS server resolves a domain name, and how.
// The text form is the server's tag alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/option/codec_util.h"
#include "core/option/domain_strategy.h"
#include "core/option/netip.h"

namespace quorlane::option {

struct DomainResolveOptions {
  std::string server;
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<PrefixOrAddress> client_subnet;

  template <class V>
  void Fields(V& v) {
    v.Field("server", server);
    v.Field("strategy", strategy);
    v.Field("disable_cache", disable_cache);
    v.Field("rewrite_ttl", rewrite_ttl);
    v.Field("client_subnet", client_subnet);
  }
  // A text (the tag, empty allowed) or the object, unknown keys ignored; the
  // object needs a server.
  Error DecodeJSON(const json::Value& v, json::DecodeState& state);
  // The bare tag when only the server is set; "{}" when the server is empty.
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  bool IsEmptyJSON() const { return server.empty(); }
  bool operator==(const DomainResolveOptions&) const = default;
};

inline Error DomainResolveOptions::DecodeJSON(const json::Value& v, json::DecodeState& state) {
  if (v.is_null()) return {};
  if (v.is_string()) {
    *this = DomainResolveOptions{};
    server = v.get<std::string>();
    return {};
  }
  DomainResolveOptions object;
  if (Error e = ReadObject(v, object, state, false)) return e;
  if (object.server.empty()) return Error::New("empty domain_resolver.server");
  *this = std::move(object);
  return {};
}

inline Result<json::Value> DomainResolveOptions::EncodeJSON(json::EncodeState& state) const {
  if (server.empty()) return json::Value::object();
  if (strategy == DomainStrategy::kAsIs && !disable_cache && !rewrite_ttl && !client_subnet) return json::Value(server);
  return json::WriteRecord(*this, state);
}

}  // namespace quorlane::option
