// The "dns" section: DNS servers, DNS rules, the final server and the DNS
// client settings, with the legacy server and fake-IP forms upgraded while
// reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/option/any_options.h"
#include "core/option/dns_rule.h"
#include "core/option/domain_strategy.h"
#include "core/option/duration.h"
#include "core/option/netip.h"

namespace quorlane::option {

inline constexpr const char* kDNSTypeLegacy = "legacy";
// The upgrade of a legacy "rcode://" server; never outlives the section.
inline constexpr const char* kDNSTypeLegacyRcode = "legacy_rcode";

// The legacy fake-IP block of the section. While the section is read it is
// attached to the context when enabled, for the legacy "fakeip" servers.
struct LegacyDNSFakeIPOptions {
  bool enabled = false;
  std::optional<PrefixValue> inet4_range;
  std::optional<PrefixValue> inet6_range;
  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("inet4_range", inet4_range);
    v.Field("inet6_range", inet6_range);
  }
};

struct LegacyDNSOptions {
  std::optional<LegacyDNSFakeIPOptions> fakeip;
  template <class V>
  void Fields(V& v) {
    v.Field("fakeip", fakeip);
  }
};

struct DNSClientOptions {
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  bool disable_expire = false;
  bool independent_cache = false;
  uint32_t cache_capacity = 0;
  std::optional<PrefixOrAddress> client_subnet;
  template <class V>
  void Fields(V& v) {
    v.Field("strategy", strategy);
    v.Field("disable_cache", disable_cache);
    v.Field("disable_expire", disable_expire);
    v.Field("independent_cache", independent_cache);
    v.Field("cache_capacity", cache_capacity);
    v.Field("client_subnet", client_subnet);
  }
};

// A server entry written as one "address" text.
struct LegacyDNSServerOptions {
  std::string address;
  std::string address_resolver;
  DomainStrategy address_strategy = DomainStrategy::kAsIs;
  DurationString address_fallback_delay;
  DomainStrategy strategy = DomainStrategy::kAsIs;
  std::string detour;
  std::optional<PrefixOrAddress> client_subnet;
  template <class V>
  void Fields(V& v) {
    v.Field("address", address, json::kAlways);
    v.Field("address_resolver", address_resolver);
    v.Field("address_strategy", address_strategy);
    v.Field("address_fallback_delay", address_fallback_delay);
    v.Field("strategy", strategy);
    v.Field("detour", detour);
    v.Field("client_subnet", client_subnet);
  }
};

// What a legacy "rcode://" server answers: a fixed response code. The
// section turns rules that route to it into predefined replies.
struct LegacyRcodeDNSServerOptions {
  int rcode = 0;
  template <class V>
  void Fields(V&) {}
};

// One server entry: "type" picks the record from the DNS server registry
// in the context; no type (or "legacy") is the legacy form, upgraded at once.
struct DNSServerOptions {
  std::string type;
  std::string tag;
  std::shared_ptr<AnyOptions> options;

  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  // Turns a legacy entry into its typed form; other entries stay as they are.
  Error Upgrade(const Context& ctx);

  template <typename T>
  const T* OptionsAs() const {
    return options ? options->template As<T>() : nullptr;
  }
};

struct RawDNSOptions : DNSClientOptions {
  std::vector<DNSServerOptions> servers;
  std::vector<DNSRule> rules;
  std::string final;
  bool reverse_mapping = false;
  template <class V>
  void Fields(V& v) {
    v.Field("servers", servers);
    v.Field("rules", rules);
    v.Field("final", final);
    v.Field("reverse_mapping", reverse_mapping);
    v.Embed(static_cast<DNSClientOptions&>(*this));
  }
};

struct DNSOptions : RawDNSOptions {
  LegacyDNSOptions legacy;  // always empty once read

  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
};

}  // namespace quorlane::option
