// Rule sets: inline lists of headless rules (rules without an action), or
// files read from a path or URL in the source or binary format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/option/dns_query_type.h"
#include "core/option/duration.h"
#include "core/option/rule.h"
#include "core/option/rule_forms.h"
#include "core/option/rule_items.h"

namespace quorlane::qlk {
// Matchers that the binary rule-set reader builds; opaque here.
class DomainMatcher;
class IPSet;
class AdGuardMatcher;
}  // namespace quorlane::qlk

namespace quorlane::option {

inline constexpr const char* kRuleSetTypeInline = "inline";
inline constexpr const char* kRuleSetTypeLocal = "local";
inline constexpr const char* kRuleSetTypeRemote = "remote";
inline constexpr const char* kRuleSetFormatSource = "source";
inline constexpr const char* kRuleSetFormatBinary = "binary";
inline constexpr uint8_t kRuleSetVersionMax = 4;

struct DefaultHeadlessRule : DomainMatchItems, ProcessMatchItems, NetworkMatchItems {
  OneOrMany<DNSQueryType> query_type;
  OneOrMany<std::string> network;
  OneOrMany<std::string> source_ip_cidr;
  OneOrMany<std::string> ip_cidr;
  OneOrMany<uint16_t> source_port;
  OneOrMany<std::string> source_port_range;
  OneOrMany<uint16_t> port;
  OneOrMany<std::string> port_range;
  std::optional<NetworkInterfaceAddressMap> network_interface_address;
  OneOrMany<PrefixOrAddress> default_interface_address;
  bool invert = false;

  // No keys: filled when the rule comes from a binary rule set.
  std::shared_ptr<qlk::DomainMatcher> DomainMatcher;
  std::shared_ptr<qlk::IPSet> SourceIPSet;
  std::shared_ptr<qlk::IPSet> IPSet;
  std::vector<std::string> AdGuardDomain;
  std::shared_ptr<qlk::AdGuardMatcher> AdGuardDomainMatcher;

  template <class V>
  void Fields(V& v) {
    v.Field("query_type", query_type);
    v.Field("network", network);
    v.Embed(static_cast<DomainMatchItems&>(*this));
    v.Field("source_ip_cidr", source_ip_cidr);
    v.Field("ip_cidr", ip_cidr);
    v.Field("source_port", source_port);
    v.Field("source_port_range", source_port_range);
    v.Field("port", port);
    v.Field("port_range", port_range);
    v.Embed(static_cast<ProcessMatchItems&>(*this));
    v.Embed(static_cast<NetworkMatchItems&>(*this));
    v.Field("network_interface_address", network_interface_address);
    v.Field("default_interface_address", default_interface_address);
    v.Field("invert", invert);
  }
  bool IsValid() const;
};

struct HeadlessRule;
using LogicalHeadlessRule = LogicalRuleItems<HeadlessRule>;

// A rule of a rule set. Reading stores "default" for an absent or empty
// type; both forms refuse unknown keys.
struct HeadlessRule {
  std::string type;
  DefaultHeadlessRule default_options;
  LogicalHeadlessRule logical_options;

  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  // The empty type counts as "default"; another type aborts.
  bool IsValid() const;
};

struct PlainRuleSet {
  std::vector<HeadlessRule> rules;
  template <class V>
  void Fields(V& v) {
    v.Field("rules", rules);
  }
};

struct LocalRuleSet {
  std::string path;
  template <class V>
  void Fields(V& v) {
    v.Field("path", path);
  }
};

struct RemoteRuleSet {
  std::string url;
  std::string download_detour;
  DurationString update_interval;
  template <class V>
  void Fields(V& v) {
    v.Field("url", url, json::kAlways);
    v.Field("download_detour", download_detour);
    v.Field("update_interval", update_interval);
  }
};

struct RuleSetHeader {
  std::string type;
  std::string tag;
  std::string format;
  template <class V>
  void Fields(V& v) {
    v.Field("type", type);
    v.Field("tag", tag, json::kAlways);
    v.Field("format", format);
  }
};

// An entry of "route"."rule_set". Reading fills in the type ("inline" when
// absent) and, for files, the format from the file name when none is given.
struct RuleSet {
  std::string type;
  std::string tag;
  std::string format;
  PlainRuleSet inline_options;
  LocalRuleSet local_options;
  RemoteRuleSet remote_options;

  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
};

// The format a path or URL implies by its extension: "binary" for ".qlk"
// or ".zod", "source" for ".json" (letter case as written), else empty. A
// URL's query and fragment are not part of it.
std::string DefaultRuleSetFormat(std::string_view path_or_url);

// A rule-set file in the source format: {"version": 1..4, "rules": [...]}.
struct PlainRuleSetCompat {
  uint8_t version = 0;
  PlainRuleSet options;
  std::string RawMessage;  // the text it was read from, comments removed

  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  // The rules of a known version.
  Result<PlainRuleSet> Upgrade() const;
};

// Reads a source rule-set file; comments are allowed as in the document.
Result<PlainRuleSetCompat> ReadRuleSetSource(std::string_view text);

}  // namespace quorlane::option
