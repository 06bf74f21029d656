// DNS rules: the same two shapes as route rules, with DNS match keys and a
// DNS action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/option/dns_query_type.h"
#include "core/option/dns_rule_action.h"
#include "core/option/rule.h"
#include "core/option/rule_forms.h"
#include "core/option/rule_items.h"

namespace quorlane::option {

struct RawDefaultDNSRule : DomainMatchItems, ProcessMatchItems, NetworkMatchItems {
  OneOrMany<std::string> inbound;
  int32_t ip_version = 0;
  OneOrMany<DNSQueryType> query_type;
  OneOrMany<std::string> network;
  OneOrMany<std::string> auth_user;
  OneOrMany<std::string> protocol;
  OneOrMany<std::string> geosite;       // removed; refused by the rule checks
  OneOrMany<std::string> source_geoip;  // removed; refused by the rule checks
  OneOrMany<std::string> geoip;         // removed; refused by the rule checks
  OneOrMany<std::string> ip_cidr;
  bool ip_is_private = false;
  bool ip_accept_any = false;
  OneOrMany<std::string> source_ip_cidr;
  bool source_ip_is_private = false;
  OneOrMany<uint16_t> source_port;
  OneOrMany<uint16_t> port;
  OneOrMany<std::string> source_port_range;
  OneOrMany<std::string> port_range;
  OneOrMany<std::string> user;
  OneOrMany<int32_t> user_id;
  OneOrMany<std::string> outbound;  // reported as deprecated when a rule uses it
  std::string clash_mode;
  std::optional<InterfaceAddressMap> interface_address;
  std::optional<NetworkInterfaceAddressMap> network_interface_address;
  OneOrMany<PrefixOrAddress> default_interface_address;
  OneOrMany<std::string> rule_set;
  bool rule_set_ip_cidr_match_source = false;
  bool rule_set_ip_cidr_accept_empty = false;
  bool invert = false;
  bool rule_set_ipcidr_match_source = false;  // removed spelling; refused with "rule_set"

  template <class V>
  void Fields(V& v) {
    v.Field("inbound", inbound);
    v.Field("ip_version", ip_version);
    v.Field("query_type", query_type);
    v.Field("network", network);
    v.Field("auth_user", auth_user);
    v.Field("protocol", protocol);
    v.Embed(static_cast<DomainMatchItems&>(*this));
    v.Field("geosite", geosite);
    v.Field("source_geoip", source_geoip);
    v.Field("geoip", geoip);
    v.Field("ip_cidr", ip_cidr);
    v.Field("ip_is_private", ip_is_private);
    v.Field("ip_accept_any", ip_accept_any);
    v.Field("source_ip_cidr", source_ip_cidr);
    v.Field("source_ip_is_private", source_ip_is_private);
    v.Field("source_port", source_port);
    v.Field("port", port);
    v.Field("source_port_range", source_port_range);
    v.Field("port_range", port_range);
    v.Embed(static_cast<ProcessMatchItems&>(*this));
    v.Field("user", user);
    v.Field("user_id", user_id);
    v.Field("outbound", outbound);
    v.Field("clash_mode", clash_mode);
    v.Embed(static_cast<NetworkMatchItems&>(*this));
    v.Field("interface_address", interface_address);
    v.Field("network_interface_address", network_interface_address);
    v.Field("default_interface_address", default_interface_address);
    v.Field("rule_set", rule_set);
    v.Field("rule_set_ip_cidr_match_source", rule_set_ip_cidr_match_source);
    v.Field("rule_set_ip_cidr_accept_empty", rule_set_ip_cidr_accept_empty);
    v.Field("invert", invert);
    v.Field("rule_set_ipcidr_match_source", rule_set_ipcidr_match_source);
  }
};

using DefaultDNSRule = ActionRule<RawDefaultDNSRule, DNSRuleAction>;

struct DNSRule;
// The sub-rules are read without the decoding context.
using LogicalDNSRule = ActionRule<LogicalRuleItems<DNSRule>, DNSRuleAction, false>;

// A DNS rule. Reading stores "default" for an absent or empty type.
struct DNSRule {
  std::string type;
  DefaultDNSRule default_options;
  LogicalDNSRule logical_options;

  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  // Aborts on a type other than "default" and "logical".
  bool IsValid() const;
  // The action of whichever form the type picks; null for another type.
  DNSRuleAction* Action();
};

}  // namespace quorlane::option
