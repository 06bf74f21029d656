// The action of a route rule: "action" picks one record whose keys stand
// in the rule's own object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/json/codec.h"
#include "core/option/dialer.h"
#include "core/option/domain_strategy.h"
#include "core/option/duration.h"
#include "core/option/netip.h"
#include "core/option/network_enums.h"
#include "core/option/one_or_many.h"

namespace quorlane::option {

inline constexpr const char* kRuleActionRoute = "route";
inline constexpr const char* kRuleActionBypass = "bypass";
inline constexpr const char* kRuleActionRouteOptions = "route-options";
inline constexpr const char* kRuleActionDirect = "direct";
inline constexpr const char* kRuleActionReject = "reject";
inline constexpr const char* kRuleActionHijackDNS = "hijack-dns";
inline constexpr const char* kRuleActionSniff = "sniff";
inline constexpr const char* kRuleActionResolve = "resolve";
inline constexpr const char* kRuleActionPredefined = "predefined";

inline constexpr const char* kRejectMethodDefault = "default";
inline constexpr const char* kRejectMethodDrop = "drop";
inline constexpr const char* kRejectMethodReply = "reply";

// The header of an action: "action" alone.
struct RuleActionHeader {
  std::string action;
  template <class V>
  void Fields(V& v) {
    v.Field("action", action);
  }
};

// What a matched connection may change about how it is sent on.
struct RawRouteOptionsActionOptions {
  std::string override_address;
  uint16_t override_port = 0;
  std::optional<NetworkStrategy> network_strategy;
  uint32_t fallback_delay = 0;
  bool udp_disable_domain_unmapping = false;
  bool udp_connect = false;
  DurationString udp_timeout;
  bool tls_fragment = false;
  DurationString tls_fragment_fallback_delay;
  bool tls_record_fragment = false;

  template <class V>
  void Fields(V& v) {
    v.Field("override_address", override_address);
    v.Field("override_port", override_port);
    v.Field("network_strategy", network_strategy);
    v.Field("fallback_delay", fallback_delay);
    v.Field("udp_disable_domain_unmapping", udp_disable_domain_unmapping);
    v.Field("udp_connect", udp_connect);
    v.Field("udp_timeout", udp_timeout);
    v.Field("tls_fragment", tls_fragment);
    v.Field("tls_fragment_fallback_delay", tls_fragment_fallback_delay);
    v.Field("tls_record_fragment", tls_record_fragment);
  }
};

// "route" and "bypass": an outbound and the route options.
struct RouteActionOptions : RawRouteOptionsActionOptions {
  std::string outbound;
  template <class V>
  void Fields(V& v) {
    v.Field("outbound", outbound);
    v.Embed(static_cast<RawRouteOptionsActionOptions&>(*this));
  }
};

// "route-options": read leniently; must set something, and only one kind
// of TLS fragmentation.
struct RouteOptionsActionOptions : RawRouteOptionsActionOptions {
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
};

// "direct": dial fields, read leniently; a detour is refused.
struct DirectActionOptions : DialerOptions {
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  // One text per set dial field that the action's description shows.
  std::vector<std::string> Descriptions() const;
};

// "reject": read leniently; "method" is "default", "drop" or "reply".
struct RejectActionOptions {
  std::string method;
  bool no_drop = false;
  template <class V>
  void Fields(V& v) {
    v.Field("method", method);
    v.Field("no_drop", no_drop);
  }
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  // "method" is left out when it is "default".
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
};

struct RouteActionSniff {
  OneOrMany<std::string> sniffer;
  DurationString timeout;
  template <class V>
  void Fields(V& v) {
    v.Field("sniffer", sniffer);
    v.Field("timeout", timeout);
  }
};

struct RouteActionResolve {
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

// A route rule's action. Reading always stores one: an absent or empty
// "action" is "route".
struct RuleAction {
  std::string action;
  RouteActionOptions route_options;
  RouteActionOptions bypass_options;
  RouteOptionsActionOptions route_options_options;
  DirectActionOptions direct_options;
  RejectActionOptions reject_options;
  RouteActionSniff sniff_options;
  RouteActionResolve resolve_options;

  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  // True when the action or its record is set.
  bool IsSet() const;
};

}  // namespace quorlane::option
