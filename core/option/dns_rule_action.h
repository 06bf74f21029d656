// The action of a DNS rule: "action" picks one record whose keys stand in
// the rule's own object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/option/dns_record.h"
#include "core/option/domain_strategy.h"
#include "core/option/netip.h"
#include "core/option/one_or_many.h"
#include "core/option/rule_action.h"

namespace quorlane::option {

// "route": the server that answers, and how.
struct DNSRouteActionOptions {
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
};

struct RawDNSRouteOptionsActionOptions {
  DomainStrategy strategy = DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<PrefixOrAddress> client_subnet;
  template <class V>
  void Fields(V& v) {
    v.Field("strategy", strategy);
    v.Field("disable_cache", disable_cache);
    v.Field("rewrite_ttl", rewrite_ttl);
    v.Field("client_subnet", client_subnet);
  }
};

// "route-options": read leniently; must set something.
struct DNSRouteOptionsActionOptions : RawDNSRouteOptionsActionOptions {
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
};

// "predefined": a fixed reply.
struct DNSRouteActionPredefined {
  std::optional<DNSRCode> rcode;
  OneOrMany<DNSRecordOptions> answer;
  OneOrMany<DNSRecordOptions> ns;
  OneOrMany<DNSRecordOptions> extra;
  template <class V>
  void Fields(V& v) {
    v.Field("rcode", rcode);
    v.Field("answer", answer);
    v.Field("ns", ns);
    v.Field("extra", extra);
  }
};

// A DNS rule's action. Reading always stores one: an absent or empty
// "action" is "route".
struct DNSRuleAction {
  std::string action;
  DNSRouteActionOptions route_options;
  DNSRouteOptionsActionOptions route_options_options;
  RejectActionOptions reject_options;
  DNSRouteActionPredefined predefined_options;

  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  // True when the action or its record is set.
  bool IsSet() const;
};

}  // namespace quorlane::option
