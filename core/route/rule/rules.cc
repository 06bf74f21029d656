/*
 * Turns checked option records into rule objects that can be matched. A rule is a thin wrapper
 * around a body: a default body holds condition items sorted into groups, and a logical body holds
 * sub-rules joined by "and" or "or". Each public builder checks its record, makes the action where
 * the rule kind has one, and then fills the body, with logical rules calling the same builder for
 * every sub-rule. Failures come back as error values, and a half-filled body is dropped along with
 * its rule. Matching runs the other way, from the wrapper into its body, with the caller's
 * RuleWalk passed along.
 */
#include "core/route/rule/rules.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/adapter/network_manager.h"
#include "core/adapter/router.h"
#include "core/common/service/registry.h"
#include "core/option/rule_check.h"
#include "core/route/qlk/matchers.h"
#include "core/route/rule/abstract_rule.h"
#include "core/route/rule/live_items.h"
#include "core/route/rule/rule_action.h"
#include "core/route/rule/rule_set_item.h"

namespace quorlane::rule {
namespace {

using adapter::InboundContext;
using adapter::RuleMatchState;
using adapter::RuleWalk;
using adapter::RuleMatchStateSet;
using Group = DefaultRuleBody::Group;

// The bodies behind the three rule interfaces.
template <class Body>
class HeadlessOf final : public adapter::HeadlessRule, public adapter::RuleStateMatcher {
 public:
  using adapter::HeadlessRule::Match;
  // Starts from state 0 and counts as a match when at least one state is left in the resulting
  // set.
  bool Match(const InboundContext& m, RuleWalk& walk) const override {
    return !body.MatchStatesWithBase(m, walk, 0).IsEmpty();
  }
  // Hands the caller's base state through unchanged, where Match starts from 0.
  RuleMatchStateSet MatchStatesWithBase(const InboundContext& m, RuleWalk& walk, RuleMatchState base) const override {
    return body.MatchStatesWithBase(m, walk, base);
  }
  std::string String() const override { return body.String(); }
  // The pointer refers to this same object and owns nothing, so it stays valid only while the rule
  // itself is held. BuildLogical stores it next to the owning pointer for that reason.
  const adapter::RuleStateMatcher* StateMatcher() const override { return this; }
  Body body;
};

// A route or DNS rule over a body, with its action.
template <class Body, class Interface>
class ActionRuleOf : public Interface, public adapter::RuleStateMatcher {
 public:
  using adapter::HeadlessRule::Match;
  bool Match(const InboundContext& m, RuleWalk& walk) const override {
    return !body.MatchStatesWithBase(m, walk, 0).IsEmpty();
  }
  RuleMatchStateSet MatchStatesWithBase(const InboundContext& m, RuleWalk& walk, RuleMatchState base) const override {
    return body.MatchStatesWithBase(m, walk, base);
  }
  std::string String() const override { return body.String(); }
  const adapter::RuleStateMatcher* StateMatcher() const override { return this; }
  std::string Type() const override {
    // The body type settles this at compile time, so a new body type would report itself as
    // logical unless this line learns about it.
    return std::is_same_v<Body, DefaultRuleBody> ? option::kRuleTypeDefault : option::kRuleTypeLogical;
  }
  adapter::RuleActionPtr Action() const override { return action; }
  Error Start() override { return body.Start(); }
  Error Close() override { return body.Close(); }
  Body body;
  adapter::RuleActionPtr action;
};

template <class Body>
using RouteOf = ActionRuleOf<Body, adapter::Rule>;

template <class Body>
class DNSOf final : public ActionRuleOf<Body, adapter::DNSRule> {
 public:
  using Base = ActionRuleOf<Body, adapter::DNSRule>;
  using Base::Match;
  // Before the answer: the destination IP conditions stand aside.
  bool Match(const InboundContext& m, RuleWalk& walk) const override {
    // The flag sits in the caller's walk, so it reaches whatever the body consults during this
    // match. MatchStatesWithBase does not touch it: code that enters there uses the flag as its
    // own caller left it.
    walk.ignore_destination_ip_cidr_match = true;
    const bool matched = Base::Match(m, walk);
    // Set to false rather than back to its earlier value, so the flag does not survive this call
    // even if the caller had set it before.
    walk.ignore_destination_ip_cidr_match = false;
    return matched;
  }
  // Matches with the destination IP conditions taking part. The qualified call goes to the base
  // version and so skips the override above, which would set them aside. The fresh walk keeps
  // anything noted in an earlier match out of this one.
  bool MatchAddressLimit(const InboundContext& m) const override {
    RuleWalk walk;
    return Base::Match(m, walk);
  }
  // Tells whether the rule depends on a destination address, directly or through a rule set. A
  // logical rule does as soon as one sub-rule does, and nested logical rules answer through the
  // same virtual call, so an ip_cidr two levels down still gives true.
  bool WithAddressLimit() const override {
    if constexpr (std::is_same_v<Body, DefaultRuleBody>) {
      return !this->body.destination_ip_cidr.empty() ||
             (this->body.rule_set && this->body.rule_set->ContainsDestinationIPCIDRRule());
    } else {
      // Sub-rules are held through the headless interface, which has no WithAddressLimit, hence
      // the cast. A sub-rule that is not a DNS rule is passed over.
      for (const auto& sub : this->body.rules)
        if (auto* dns = dynamic_cast<const adapter::DNSRule*>(sub.rule.get()); dns && dns->WithAddressLimit())
          return true;
      return false;
    }
  }
};

Error Behind(const char* text, const Error& err) { return Wrap(text, err); }

// Keeps just the prefix of each value, in the same order, because the address items take plain
// prefixes.
std::vector<option::Prefix> Prefixes(const std::vector<option::PrefixOrAddress>& values) {
  std::vector<option::Prefix> out;
  for (const auto& v : values) out.push_back(v.prefix);
  return out;
}

std::vector<uint16_t> QueryTypes(const std::vector<option::DNSQueryType>& types) {
  std::vector<uint16_t> out;
  for (auto t : types) out.push_back(static_cast<uint16_t>(t));
  return out;
}

// The services the items refer to.
struct Services {
  Context ctx;
  std::shared_ptr<adapter::Router> router;
  std::shared_ptr<adapter::NetworkManager> network;
  // Builders receive this as a temporary that lives for one call, so items have to hold their own
  // copies of the pointers. The network manager may be null: BuildHeadlessItems tests for that
  // before it adds network-state items.
  explicit Services(const Context& c)
      : ctx(c),
        router(service::FromContext<adapter::Router>(c)),
        network(service::FromContext<adapter::NetworkManager>(c)) {}
};

// Adds an item that may fail to build; the error goes behind `text` when
// one is given.
Error AddChecked(DefaultRuleBody& body, Group group, Result<RuleItemPtr> item, const char* text = nullptr) {
  // On failure the body is left as it was. Without a text the item's own error is returned bare.
  if (!item) return text ? Behind(text, item.error()) : item.error();
  body.Add(group, std::move(*item));
  return {};
}

// Exact domains and suffixes share one item, so either list alone is enough to create it; keywords
// and regexes get items of their own. All of them join the destination address group. A null
// regex_text leaves a regex error without a prefix, which is what route rules ask for.
template <class R>
Error AddDomainItems(DefaultRuleBody& body, const R& r, const char* regex_text) {
  if (!r.domain.empty() || !r.domain_suffix.empty())
    if (Error e = AddChecked(body, Group::kDestinationAddress, NewDomainItem(r.domain, r.domain_suffix))) return e;
  if (!r.domain_keyword.empty()) body.Add(Group::kDestinationAddress, NewDomainKeywordItem(r.domain_keyword));
  if (!r.domain_regex.empty())
    if (Error e = AddChecked(body, Group::kDestinationAddress, NewDomainRegexItem(r.domain_regex), regex_text))
      return e;
  return {};
}

// The removed keys are still read from the options so that a configuration using them stops with a
// clear message instead of losing a condition silently.
template <class R>
Error CheckRemoved(const R& r) {
  if (!r.geosite.empty())
    return Error::New("geosite database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0");
  if (!r.source_geoip.empty() || !r.geoip.empty())
    return Error::New("geoip database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0");
  return {};
}

// The boolean given to the items selects the source side and has to agree with the group: true
// goes with kSourcePort, false with kDestinationPort. Only ranges can fail here, since they are
// parsed from text.
template <class R>
Error AddPortItems(DefaultRuleBody& body, const R& r) {
  if (!r.source_port.empty()) body.Add(Group::kSourcePort, NewPortItem(true, r.source_port));
  if (!r.source_port_range.empty())
    if (Error e =
            AddChecked(body, Group::kSourcePort, NewPortRangeItem(true, r.source_port_range), "source_port_range"))
      return e;
  if (!r.port.empty()) body.Add(Group::kDestinationPort, NewPortItem(false, r.port));
  if (!r.port_range.empty())
    if (Error e = AddChecked(body, Group::kDestinationPort, NewPortRangeItem(false, r.port_range), "port_range"))
      return e;
  return {};
}

// Of the process conditions only the regex can fail to build, so it alone goes through AddChecked
// and names its key in the error.
template <class R>
Error AddProcessItems(DefaultRuleBody& body, const R& r) {
  if (!r.process_name.empty()) body.Add(Group::kItems, NewProcessNameItem(r.process_name));
  if (!r.process_path.empty()) body.Add(Group::kItems, NewProcessPathItem(r.process_path));
  if (!r.process_path_regex.empty())
    if (Error e = AddChecked(body, Group::kItems, NewProcessPathRegexItem(r.process_path_regex), "process_path_regex"))
      return e;
  if (!r.package_name.empty()) body.Add(Group::kItems, NewPackageNameItem(r.package_name));
  return {};
}

template <class R>
void AddUserItems(DefaultRuleBody& body, const R& r) {
  if (!r.user.empty()) body.Add(Group::kItems, NewUserItem(r.user));
  if (!r.user_id.empty()) body.Add(Group::kItems, NewUserIdItem(r.user_id));
}

// The network-state keys, from "network_type" to "default_interface_address".
template <class R>
void AddNetworkItems(DefaultRuleBody& body, const R& r, const Services& s, bool with_interface_address) {
  // These items receive the network manager itself rather than a value read now, since a rule is
  // built once and network state changes afterwards.
  if (!r.network_type.empty()) body.Add(Group::kItems, NewNetworkTypeItem(s.network, r.network_type));
  if (r.network_is_expensive) body.Add(Group::kItems, NewNetworkIsExpensiveItem(s.network));
  if (r.network_is_constrained) body.Add(Group::kItems, NewNetworkIsConstrainedItem(s.network));
  if (!r.wifi_ssid.empty()) body.Add(Group::kItems, NewWIFISSIDItem(s.network, r.wifi_ssid));
  if (!r.wifi_bssid.empty()) body.Add(Group::kItems, NewWIFIBSSIDItem(s.network, r.wifi_bssid));
  // Option types without an interface_address field compile this block away, which lets one
  // template serve all three rule kinds. For types that have the field, the flag decides at run
  // time.
  if constexpr (requires { r.interface_address; }) {
    if (with_interface_address && r.interface_address && !r.interface_address->pairs.empty()) {
      std::vector<std::pair<std::string, std::vector<option::Prefix>>> entries;
      for (const auto& [name, prefixes] : r.interface_address->pairs) entries.emplace_back(name, Prefixes(prefixes));
      body.Add(Group::kItems, NewInterfaceAddressItem(s.network, std::move(entries)));
    }
  }
  // The key may be absent or present with no pairs; both cases add no item.
  if (r.network_interface_address && !r.network_interface_address->pairs.empty()) {
    std::vector<std::pair<constant::InterfaceType, std::vector<option::Prefix>>> entries;
    for (const auto& [type, prefixes] : r.network_interface_address->pairs)
      entries.emplace_back(type, Prefixes(prefixes));
    body.Add(Group::kItems, NewNetworkInterfaceAddressItem(s.network, std::move(entries)));
  }
  if (!r.default_interface_address.empty())
    body.Add(Group::kItems, NewDefaultInterfaceAddressItem(s.network, Prefixes(r.default_interface_address)));
}

// Zero or a negative number means the key is not set and adds nothing. 4 builds the item with
// false, 6 builds it with true, and 5, for example, fails with "invalid ip version: 5".
Error IPVersion(DefaultRuleBody& body, int32_t version) {
  if (version <= 0) return {};
  if (version != 4 && version != 6) return Error::New(fmt::format("invalid ip version: {}", version));
  body.Add(Group::kItems, NewIPVersionItem(version == 6));
  return {};
}

// Without rule sets the function returns before looking at the other keys. The two match-source
// keys differ by one underscore: rule_set_ipcidr_match_source is the removed spelling and gives an
// error, while rule_set_ip_cidr_match_source is the one passed to the item.
template <class R>
Error AddRuleSet(DefaultRuleBody& body, const R& r, const Services& s, bool accept_empty) {
  if (r.rule_set.empty()) return {};
  if (r.rule_set_ipcidr_match_source)
    return Error::New("rule_set_ipcidr_match_source is deprecated in quorlane 1.10.0 and removed in quorlane 1.11.0");
  body.AddRuleSet(std::make_unique<RuleSetItem>(s.router, r.rule_set, r.rule_set_ip_cidr_match_source, accept_empty));
  return {};
}

// Expands to a bare "if", so an "else" placed right after it would bind to the macro's own "if".
// Branches that need an "else", as in BuildHeadlessItems, must therefore keep their braces.
#define RETURN_IF(expr) \
  if (Error e_ = (expr)) return e_

// Steps run in a fixed order and the first failure ends the build, so a record with both a bad
// ip_version and a bad domain_regex reports the version.
Error BuildRouteItems(DefaultRuleBody& body, const option::RawDefaultRule& r, const Services& s) {
  if (!r.inbound.empty()) body.Add(Group::kItems, NewStringItem(StringField::kInbound, r.inbound));
  RETURN_IF(IPVersion(body, r.ip_version));
  if (!r.network.empty()) body.Add(Group::kItems, NewNetworkItem(r.network));
  if (!r.auth_user.empty()) body.Add(Group::kItems, NewStringItem(StringField::kAuthUser, r.auth_user));
  if (!r.protocol.empty()) body.Add(Group::kItems, NewStringItem(StringField::kProtocol, r.protocol));
  if (!r.client.empty()) body.Add(Group::kItems, NewStringItem(StringField::kClient, r.client));
  RETURN_IF(AddDomainItems(body, r, nullptr));
  RETURN_IF(CheckRemoved(r));
  if (!r.source_ip_cidr.empty())
    RETURN_IF(AddChecked(body, Group::kSourceAddress, NewIPCIDRItem(true, r.source_ip_cidr), "source_ip_cidr"));
  if (r.source_ip_is_private) body.Add(Group::kSourceAddress, NewIPIsPrivateItem(true));
  if (!r.ip_cidr.empty())
    RETURN_IF(AddChecked(body, Group::kDestinationIPCIDR, NewIPCIDRItem(false, r.ip_cidr), "ipcidr"));
  // Shares the destination IP-CIDR group with ip_cidr, while the source form above joins the
  // source address group. The boolean again tells the item which side to read.
  if (r.ip_is_private) body.Add(Group::kDestinationIPCIDR, NewIPIsPrivateItem(false));
  RETURN_IF(AddPortItems(body, r));
  RETURN_IF(AddProcessItems(body, r));
  AddUserItems(body, r);
  if (!r.clash_mode.empty()) body.Add(Group::kItems, NewClashModeItem(s.ctx, r.clash_mode));
  AddNetworkItems(body, r, s, true);
  if (!r.preferred_by.empty()) body.Add(Group::kItems, NewPreferredByItem(s.ctx, r.preferred_by));
  // Route rules have no option to accept an empty address result, so this is fixed to false; DNS
  // rules pass their own setting.
  return AddRuleSet(body, r, s, false);
}

// Differs from the route version in its keys: query_type, outbound and ip_accept_any exist only
// here, while client and preferred_by exist only there.
Error BuildDNSItems(DefaultRuleBody& body, const option::RawDefaultDNSRule& r, const Services& s) {
  if (!r.inbound.empty()) body.Add(Group::kItems, NewStringItem(StringField::kInbound, r.inbound));
  RETURN_IF(IPVersion(body, r.ip_version));
  if (!r.query_type.empty()) body.Add(Group::kItems, NewQueryTypeItem(QueryTypes(r.query_type)));
  if (!r.network.empty()) body.Add(Group::kItems, NewNetworkItem(r.network));
  if (!r.auth_user.empty()) body.Add(Group::kItems, NewStringItem(StringField::kAuthUser, r.auth_user));
  if (!r.protocol.empty()) body.Add(Group::kItems, NewStringItem(StringField::kProtocol, r.protocol));
  RETURN_IF(AddDomainItems(body, r, "domain_regex"));
  RETURN_IF(CheckRemoved(r));
  if (!r.source_ip_cidr.empty())
    RETURN_IF(AddChecked(body, Group::kSourceAddress, NewIPCIDRItem(true, r.source_ip_cidr), "source_ip_cidr"));
  if (!r.ip_cidr.empty())
    RETURN_IF(AddChecked(body, Group::kDestinationIPCIDR, NewIPCIDRItem(false, r.ip_cidr), "ip_cidr"));
  if (r.source_ip_is_private) body.Add(Group::kSourceAddress, NewIPIsPrivateItem(true));
  if (r.ip_is_private) body.Add(Group::kDestinationIPCIDR, NewIPIsPrivateItem(false));
  // Placed in the destination IP-CIDR group although it names no prefix, so it is treated as a
  // condition on the answer's addresses like ip_cidr.
  if (r.ip_accept_any) body.Add(Group::kDestinationIPCIDR, NewIPAcceptAnyItem());
  RETURN_IF(AddPortItems(body, r));
  RETURN_IF(AddProcessItems(body, r));
  AddUserItems(body, r);
  if (!r.outbound.empty()) body.Add(Group::kItems, NewOutboundItem(r.outbound));
  if (!r.clash_mode.empty()) body.Add(Group::kItems, NewClashModeItem(s.ctx, r.clash_mode));
  AddNetworkItems(body, r, s, true);
  return AddRuleSet(body, r, s, r.rule_set_ip_cidr_accept_empty);
}

// The ready sets of a rule read from a binary rule-set file stand in for
// the lists JSON would give; a list that is present wins.
Error BuildHeadlessItems(DefaultRuleBody& body, const option::DefaultHeadlessRule& r, const Services& s) {
  if (!r.query_type.empty()) body.Add(Group::kItems, NewQueryTypeItem(QueryTypes(r.query_type)));
  if (!r.network.empty()) body.Add(Group::kItems, NewNetworkItem(r.network));
  // The ready set stands for domain and domain_suffix together, so one of the two lists being
  // present is enough to leave it out. Keywords and regexes have no part in that choice and are
  // still added by the next step.
  if (r.domain.empty() && r.domain_suffix.empty() && r.DomainMatcher)
    body.Add(Group::kDestinationAddress, NewDomainSetItem(std::shared_ptr<const succinct::DomainSet>(r.DomainMatcher)));
  RETURN_IF(AddDomainItems(body, r, "domain_regex"));
  if (!r.source_ip_cidr.empty()) {
    RETURN_IF(AddChecked(body, Group::kSourceAddress, NewIPCIDRItem(true, r.source_ip_cidr), "source_ip_cidr"));
  } else if (r.SourceIPSet) {
    // The item holds the set by shared pointer, so a large set is not copied for each rule.
    body.Add(Group::kSourceAddress, NewIPCIDRSetItem(true, std::shared_ptr<const network::IPRangeSet>(r.SourceIPSet)));
  }
  if (!r.ip_cidr.empty()) {
    RETURN_IF(AddChecked(body, Group::kDestinationIPCIDR, NewIPCIDRItem(false, r.ip_cidr), "ipcidr"));
  } else if (r.IPSet) {
    // AppendDestinationIPSets later collects ready sets from this group, so a destination set
    // added to another group would not be found.
    body.Add(Group::kDestinationIPCIDR, NewIPCIDRSetItem(false, std::shared_ptr<const network::IPRangeSet>(r.IPSet)));
  }
  RETURN_IF(AddPortItems(body, r));
  RETURN_IF(AddProcessItems(body, r));
  // Without a network manager the network-state keys make no item.
  if (s.network) AddNetworkItems(body, r, s, false);
  // A text list is compiled into a set here, once per rule, and wins over the ready matcher. This
  // choice is independent of the DomainMatcher above, so a rule can carry both kinds of domain
  // item.
  if (!r.AdGuardDomain.empty())
    body.Add(Group::kDestinationAddress, NewAdGuardDomainItem(std::make_shared<const succinct::DomainSet>(
                                             succinct::DomainSet::FromAdGuard(r.AdGuardDomain))));
  else if (r.AdGuardDomainMatcher)
    body.Add(Group::kDestinationAddress,
             NewAdGuardDomainItem(std::shared_ptr<const succinct::DomainSet>(r.AdGuardDomainMatcher)));
  return {};
}

#undef RETURN_IF

// Gives Start the shape of a plain function pointer, so a logical body can start route and DNS
// sub-rules without knowing their interface. The downcast is sound only because BuildLogical picks
// Rule from the type of the pointer it stores in the same entry.
template <class Rule>
Error StartSub(adapter::HeadlessRule& r) {
  return static_cast<Rule&>(r).Start();
}
template <class Rule>
Error CloseSub(adapter::HeadlessRule& r) {
  return static_cast<Rule&>(r).Close();
}

// Shared by the three rule kinds: build is the kind's own builder, so sub-rules can be logical
// again to any depth. The first sub-rule that fails ends the whole build.
template <class Sub, class Build>
Error BuildLogical(LogicalRuleBody& body, const std::string& mode, bool invert, const std::vector<Sub>& subs,
                   Build build) {
  body.invert = invert;
  // An unknown mode must stop here, because the next assignment would otherwise treat it as "or".
  if (mode != option::kLogicalModeAnd && mode != option::kLogicalModeOr)
    return Error::New("unknown logical mode: " + mode);
  body.and_mode = mode == option::kLogicalModeAnd;
  body.rules.reserve(subs.size());
  for (size_t i = 0; i < subs.size(); ++i) {
    auto sub = build(subs[i]);
    // The index counts from 0, so a failure in the second sub-rule is reported under "sub
    // rule[1]". Nested rules add one such prefix per level.
    if (!sub) return Wrap(fmt::format("sub rule[{}]", i), sub.error());
    LogicalRuleBody::SubRule entry;
    // Has to be read before the move below empties the pointer. The move transfers ownership
    // without relocating the rule, so the stored address stays good.
    entry.states = (*sub)->StateMatcher();
    using Held = typename std::remove_cvref_t<decltype(*sub)>::element_type;
    // Headless rules have no Start or Close, so their entries keep the default values of these two
    // fields.
    if constexpr (!std::is_same_v<Held, adapter::HeadlessRule>) {
      entry.start = &StartSub<Held>;
      entry.close = &CloseSub<Held>;
    }
    entry.rule = std::move(*sub);
    body.rules.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

// The record is checked before anything is built. A sub-rule comes through here as well, so it is
// checked again at its own level and gets an action of its own.
Result<adapter::RulePtr> NewRule(const Context& ctx, log::ContextLoggerPtr logger, const option::Rule& rule,
                                 bool check_outbound) {
  if (Error e = option::CheckRule(rule, check_outbound)) return e;
  const bool logical = rule.type == option::kRuleTypeLogical;
  // The cast gives both branches a common base type, so the reference binds to the action part of
  // the record itself instead of a copy.
  const option::RuleAction& action_options =
      logical ? static_cast<const option::RuleAction&>(rule.logical_options) : rule.default_options;
  // Made before the conditions, so a bad action is reported ahead of a bad condition.
  auto action = NewRuleAction(ctx, logger, action_options);
  if (!action) return Wrap("action", action.error());
  if (!logical) {
    auto out = std::make_shared<RouteOf<DefaultRuleBody>>();
    out->action = *action;
    out->body.invert = rule.default_options.invert;
    if (Error e = BuildRouteItems(out->body, rule.default_options, Services(ctx))) return e;
    return adapter::RulePtr(out);
  }
  auto out = std::make_shared<RouteOf<LogicalRuleBody>>();
  out->action = *action;
  const auto& l = rule.logical_options;
  // Sub-rules pass false: only the outermost rule can be required to name an outbound. The lambda
  // captures by reference, which is fine as BuildLogical calls it only before returning.
  if (Error e = BuildLogical(out->body, l.mode, l.invert, l.rules,
                             [&](const option::Rule& sub) { return NewRule(ctx, logger, sub, false); }))
    return e;
  return adapter::RulePtr(out);
}

// Follows the same path as NewRule, except that the check also needs the context and making the
// action has no error to pass on.
Result<adapter::DNSRulePtr> NewDNSRule(const Context& ctx, log::ContextLoggerPtr logger, const option::DNSRule& rule,
                                       bool check_server) {
  if (Error e = option::CheckDNSRule(ctx, rule, check_server)) return e;
  const bool logical = rule.type == option::kRuleTypeLogical;
  const option::DNSRuleAction& action_options =
      logical ? static_cast<const option::DNSRuleAction&>(rule.logical_options) : rule.default_options;
  adapter::RuleActionPtr action = NewDNSRuleAction(logger, action_options);
  if (!logical) {
    auto out = std::make_shared<DNSOf<DefaultRuleBody>>();
    out->action = action;
    out->body.invert = rule.default_options.invert;
    if (Error e = BuildDNSItems(out->body, rule.default_options, Services(ctx))) return e;
    return adapter::DNSRulePtr(out);
  }
  auto out = std::make_shared<DNSOf<LogicalRuleBody>>();
  out->action = action;
  const auto& l = rule.logical_options;
  // As with route rules, the demand for a server applies to the outermost rule only and is
  // switched off for sub-rules.
  if (Error e = BuildLogical(out->body, l.mode, l.invert, l.rules,
                             [&](const option::DNSRule& sub) { return NewDNSRule(ctx, logger, sub, false); }))
    return e;
  return adapter::DNSRulePtr(out);
}

// Headless rules carry conditions but no action, so only the check and the body remain. A type
// other than logical is built as a default rule, which leaves turning down unknown types to the
// check.
Result<adapter::HeadlessRulePtr> NewHeadlessRule(const Context& ctx, const option::HeadlessRule& rule) {
  if (Error e = option::CheckHeadlessRule(rule)) return e;
  if (rule.type != option::kRuleTypeLogical) {
    auto out = std::make_shared<HeadlessOf<DefaultRuleBody>>();
    out->body.invert = rule.default_options.invert;
    if (Error e = BuildHeadlessItems(out->body, rule.default_options, Services(ctx))) return e;
    return adapter::HeadlessRulePtr(out);
  }
  auto out = std::make_shared<HeadlessOf<LogicalRuleBody>>();
  const auto& l = rule.logical_options;
  if (Error e = BuildLogical(out->body, l.mode, l.invert, l.rules,
                             [&](const option::HeadlessRule& sub) { return NewHeadlessRule(ctx, sub); }))
    return e;
  return adapter::HeadlessRulePtr(out);
}

// Appends to out without clearing it or removing duplicates, so a caller can gather the sets of
// several rules in one vector.
void AppendDestinationIPSets(const adapter::HeadlessRule& rule,
                             std::vector<std::shared_ptr<const network::IPRangeSet>>& out) {
  if (auto* d = dynamic_cast<const HeadlessOf<DefaultRuleBody>*>(&rule)) {
    // Items that hold no ready set, such as the private-address test, are passed over.
    for (const RuleItem* item : d->body.destination_ip_cidr)
      if (auto* holder = dynamic_cast<const IPCIDRSetHolder*>(item)) out.push_back(holder->IPSet());
    return;
  }
  if (auto* l = dynamic_cast<const HeadlessOf<LogicalRuleBody>*>(&rule)) {
    for (const auto& sub : l->body.rules) AppendDestinationIPSets(*sub.rule, out);
    return;
  }
  // Only the two headless wrappers are accepted. A route or DNS rule passed here is a programming
  // error and ends the process.
  std::fprintf(stderr, "unexpected rule type\n");
  std::abort();
}

}  // namespace quorlane::rule
