/*
 * Checks the settings that come on top of a template and applies them. Outbound patches are
 * limited in size, parsed and screened by type and key before they are handed out for MergePatch,
 * and routing settings become rules placed at two landmarks in each section: the rule naming
 * "geosite-cn" and the rule naming the API host. A section that lacks a landmark does not get the
 * additions tied to it. ApplyRouting does not check the entries, so ValidateRemote has to run
 * first.
 */
#include "helper/remote.h"

#include <array>

#include "helper/netaddr.h"
#include "helper/text_format.h"

#ifndef CORVANE_API_HOST
// A build may define another host, but it has to equal the domain in the template's API rule,
// because ApplySection finds that rule by this name.
#define CORVANE_API_HOST "api.tamrik.app"
#endif

namespace corvane {
namespace {

using nlohmann::json;
using quorlane::Error;

// A patch that names a type outside this list, such as "selector", is refused.
constexpr std::array<std::string_view, 6> kPatchTypes = {"hysteria2", "tuic",        "vless",
                                                         "trojan",    "shadowsocks", "anytls"};

std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A text, or a list with a text element, equal to `want`.
bool Names(const json& rule, const char* key, std::string_view want) {
  if (!rule.is_object()) return false;
  auto it = rule.find(key);
  if (it == rule.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == want;
  if (it->is_array())
    for (const auto& e : *it)
      if (e.is_string() && e.get_ref<const std::string&>() == want) return true;
  return false;
}

// Gives the index of the first match, or -1 when the landmark is absent.
int FindRule(const std::vector<json>& rules, const char* key, std::string_view want) {
  for (size_t i = 0; i < rules.size(); ++i)
    if (Names(rules[i], key, want)) return static_cast<int>(i);
  return -1;
}

json ListOf(const std::vector<std::string>& items) { return json(items); }

Error CheckCount(size_t n, size_t limit, const char* what) {
  if (n > limit) return Error::New(std::to_string(n) + " " + what + ", over " + std::to_string(limit));
  return {};
}

// Addresses need an "ip_cidr" rule and names a "domain" rule, so the hosts are kept apart.
// `builtin` is a view, so its text has to outlive the struct.
struct ApiHosts {
  std::string_view builtin;
  std::vector<std::string> names;
  std::vector<std::string> ranges;
};

ApiHosts SplitApiHosts(const std::vector<std::string>& hosts, std::string_view builtin) {
  ApiHosts out;
  out.builtin = builtin;
  for (const auto& h : hosts) {
    if (auto range = SingleAddressRange(h))
      out.ranges.push_back(*range);
    else if (h != builtin)
      out.names.push_back(h);
  }
  return out;
}

// `doc` is written only at the end, so an error leaves this section as it was.
Error ApplySection(jsontext::RawObject& doc, const std::string& name, const RemoteConfig& r, const ApiHosts& api) {
  bool route = name == "route";
  const char* target_key = route ? "outbound" : "server";
  const char* direct = route ? "direct" : "dns_direct";
  const char* proxy = route ? "proxy" : "dns_proxy";

  auto raw_it = doc.find(name);
  auto section = jsontext::ParseRawObject(raw_it == doc.end() ? "" : raw_it->second);
  if (!section.ok()) return quorlane::Wrap("parse template " + name, section.error());
  auto rules_it = section->find("rules");
  auto rules = jsontext::ParseObjectList(rules_it == section->end() ? "" : rules_it->second);
  if (!rules.ok()) return quorlane::Wrap("parse template " + name + ".rules", rules.error());

  int anchor = FindRule(*rules, "rule_set", "geosite-cn");
  int api_rule = FindRule(*rules, "domain", api.builtin);

  // Direct rules are added before proxy rules, so a suffix listed in both meets the direct one
  // first. Address ranges go into "route" only.
  std::vector<json> added;
  if (!r.direct_domain_suffix.empty())
    added.push_back({{"domain_suffix", ListOf(r.direct_domain_suffix)}, {target_key, direct}});
  if (route && !r.direct_ip_cidr.empty())
    added.push_back({{"ip_cidr", ListOf(r.direct_ip_cidr)}, {target_key, direct}});
  if (!r.proxy_domain_suffix.empty())
    added.push_back({{"domain_suffix", ListOf(r.proxy_domain_suffix)}, {target_key, proxy}});
  if (route && !r.proxy_ip_cidr.empty()) added.push_back({{"ip_cidr", ListOf(r.proxy_ip_cidr)}, {target_key, proxy}});

  if (!added.empty() && anchor >= 0) {
    rules->insert(rules->begin() + anchor, added.begin(), added.end());
    // The insertion moves later rules: with the anchor at 2, the API rule at 4 and 3 rules added,
    // the API rule is now at 7. One that stands before the anchor keeps its index.
    if (api_rule >= anchor) api_rule += static_cast<int>(added.size());
  }
  if (api_rule >= 0) {
    if (!api.names.empty()) {
      json& rule = (*rules)[api_rule];
      // The member may be one text or a list; both are rebuilt as a list so that the template's
      // own names stay beside the new ones.
      json domains = json::array();
      if (auto it = rule.find("domain"); it != rule.end()) {
        if (it->is_string()) {
          domains.push_back(*it);
        } else if (it->is_array()) {
          for (const auto& e : *it)
            if (e.is_string()) domains.push_back(e);
        }
      }
      for (const auto& n : api.names) domains.push_back(n);
      rule["domain"] = std::move(domains);
    }
    if (route && !api.ranges.empty()) {
      // This insertion may move the vector's elements, so it comes after the last use of the
      // `rule` reference.
      rules->insert(rules->begin() + api_rule + 1, json{{"ip_cidr", ListOf(api.ranges)}, {"outbound", "direct"}});
    }
  }
  (*section)["rules"] = jsontext::Encode(*rules);
  doc[name] = jsontext::Encode(*section);
  return {};
}

}  // namespace

std::string_view BuiltinApiHost() { return CORVANE_API_HOST; }

quorlane::Result<std::optional<json>> ParseOutboundPatch(std::string_view text) {
  if (TrimSpace(text).empty()) return std::optional<json>();
  // Checked before parsing, so that an oversized text never reaches the parser.
  if (text.size() > kMaxPatchBytes)
    return Error::New("outbound patch is " + std::to_string(text.size()) + " bytes, over " +
                      std::to_string(kMaxPatchBytes));
  auto parsed = jsontext::ParseObject(text);
  if (!parsed.ok()) return quorlane::Wrap("outbound patch is not a JSON object", parsed.error());
  json& patch = *parsed;
  if (patch.is_null()) return std::optional<json>();
  // The selector refers to each gateway outbound by its tag, so a patch may not name the key at
  // all, not even with null.
  if (patch.contains("tag")) return Error::New("outbound patch may not set tag");
  if (auto it = patch.find("type"); it != patch.end() && !it->is_null()) {
    bool allowed = false;
    if (it->is_string())
      for (auto t : kPatchTypes) allowed = allowed || it->get_ref<const std::string&>() == t;
    if (!allowed) return Error::New("outbound type " + PlainValue(*it) + " is not allowed");
  }
  if (Error err = NoPathKeys(patch, "")) return err;
  return std::optional<json>(std::move(patch));
}

// `prefix` only builds the name for the message: {"tls": {"key_path": "x"}} is reported as
// tls.key_path. List elements add no index. The key alone decides, so a null value is refused too.
Error NoPathKeys(const json& value, const std::string& prefix) {
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      if (EndsWith(key, "_path")) return Error::New("outbound patch may not set " + prefix + key);
      if (Error err = NoPathKeys(v, prefix + key + ".")) return err;
    }
  } else if (value.is_array()) {
    for (const auto& e : value)
      if (Error err = NoPathKeys(e, prefix)) return err;
  }
  return {};
}

// Works on a copy and leaves `target` as it was. {"a": 1, "b": {"c": 2}} patched with {"a": null,
// "b": {"d": 3}} gives {"b": {"c": 2, "d": 3}}.
json MergePatch(const json& target, const json& patch) {
  if (!patch.is_object()) return patch;
  json result = target.is_object() ? target : json::object();
  for (const auto& [key, v] : patch.items()) {
    if (v.is_null()) {
      result.erase(key);
      continue;
    }
    auto it = result.find(key);
    // A new member is merged into null instead of being copied, so that nulls nested in it vanish
    // as well: {"x": {"y": null}} on {} gives {"x": {}}.
    result[key] = MergePatch(it == result.end() ? json() : *it, v);
  }
  return result;
}

Error ValidateRemote(const RemoteConfig* remote) {
  if (!remote) return {};
  const RemoteConfig& r = *remote;
  for (const auto& h : r.api_hosts)
    if (!IsIpAddress(h) && !IsHostname(h))
      return Error::New("api host " + Quoted(h) + " is neither an IP nor a hostname");
  // The limit holds for each list by itself, not for their sum.
  for (const auto* list :
       {&r.api_hosts, &r.direct_domain_suffix, &r.proxy_domain_suffix, &r.direct_ip_cidr, &r.proxy_ip_cidr})
    if (Error err = CheckCount(list->size(), kMaxRoutingEntries, "routing entries")) return err;
  for (const auto* list : {&r.direct_domain_suffix, &r.proxy_domain_suffix})
    for (const auto& d : *list)
      if (!IsHostname(d)) return Error::New("invalid domain " + Quoted(d));
  for (const auto* list : {&r.direct_ip_cidr, &r.proxy_ip_cidr})
    for (const auto& c : *list)
      if (!IsIpPrefix(c)) return Error::New("invalid CIDR " + Quoted(c));
  for (const auto* list : {&r.refused_markers, &r.unreachable_markers}) {
    if (Error err = CheckCount(list->size(), kMaxMarkers, "markers")) return err;
    // The minimum counts without surrounding white space, the maximum with it: a marker of "ab"
    // between two spaces on each side has 6 bytes but is refused as 2.
    for (const auto& m : *list)
      if (TrimSpace(m).size() < 4 || m.size() > 200)
        return Error::New("marker " + Quoted(m) + " must be 4 to 200 characters");
  }
  if (r.unreachable_after > 20)
    return Error::New("unreachable_after " + std::to_string(r.unreachable_after) + " over 20");
  // Zero is let through; otherwise both ends, 5 and 600, are allowed.
  if (r.window_seconds != 0 && (r.window_seconds < 5 || r.window_seconds > 600))
    return Error::New("window_seconds " + std::to_string(r.window_seconds) + " outside 5\u2013600");
  return {};
}

// "dns" is written before "route" is tried, so on an error `doc` may be half changed and the
// caller has to drop it.
Error ApplyRouting(jsontext::RawObject& doc, const RemoteConfig* remote, std::string_view api_host) {
  if (!remote || !HasRoutingParts(*remote)) return {};
  ApiHosts api = SplitApiHosts(remote->api_hosts, api_host);
  for (const char* section : {"dns", "route"})
    if (Error err = ApplySection(doc, section, *remote, api)) return err;
  return {};
}

}  // namespace corvane
