/*
 * Turns the option record of a route or DNS rule into the action object for that rule.
 * NewRuleAction and NewDNSRuleAction compare the kind with the names they know, create the
 * matching adapter type and fill it through the helpers RouteOptionsFrom, DNSOptionsFrom and
 * RejectFrom. An empty kind gives a null action, while a kind that the called function does not
 * handle ends the process. Errors are returned only by NewRuleAction, for a direct dialer that
 * cannot be built or a sniffer name SelectSniffers does not know.
 */
#include "core/route/rule/rule_action.h"

#include <cstdio>
#include <cstdlib>

#include "core/transport/dialer/dialer.h"

namespace quorlane::rule {
namespace {

// Shared by the route, bypass and route-options actions. An empty override address leaves that
// field at its default; a given one is stored with port 0, since the port travels in
// override_port.
adapter::RouteOptions RouteOptionsFrom(const option::RawRouteOptionsActionOptions& o) {
  adapter::RouteOptions out;
  if (!o.override_address.empty()) {
    std::string_view text = o.override_address;
    // The brackets are cut so that an IPv6 literal parses: "[::1]" has 5 characters and becomes
    // "::1", while "[]" fails the length test and stays whole. Text that does not parse is kept as
    // a domain name, taken from the original string with any brackets.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (auto addr = option::ParseAddress(text))
      out.override_address = network::Socksaddr(*addr, 0);
    else
      out.override_address = network::Socksaddr::FromFqdn(o.override_address, 0);
  }
  out.override_port = o.override_port;
  out.network_strategy = o.network_strategy;
  // A plain count read as nanoseconds, unlike udp_timeout and tls_fragment_fallback_delay, whose
  // option types hold theirs in value.
  out.fallback_delay = std::chrono::nanoseconds(o.fallback_delay);
  out.udp_disable_domain_unmapping = o.udp_disable_domain_unmapping;
  out.udp_connect = o.udp_connect;
  out.udp_timeout = o.udp_timeout.value;
  out.tls_fragment = o.tls_fragment;
  out.tls_fragment_fallback_delay = o.tls_fragment_fallback_delay.value;
  out.tls_record_fragment = o.tls_record_fragment;
  return out;
}

// Works for any option type with these four fields: the resolve action of route rules, and the
// route and route-options actions of DNS rules. With no client subnet given, the output keeps its
// default.
template <typename O>
adapter::DNSActionOptions DNSOptionsFrom(const O& o) {
  adapter::DNSActionOptions out;
  out.strategy = o.strategy;
  out.disable_cache = o.disable_cache;
  out.rewrite_ttl = o.rewrite_ttl;
  if (o.client_subnet) out.client_subnet = o.client_subnet->prefix;
  return out;
}

// Serves route and DNS rules alike. An empty method selects the default one; any other must be a
// name RejectMethodFromName knows.
std::shared_ptr<adapter::RuleActionReject> RejectFrom(log::ContextLoggerPtr logger,
                                                      const option::RejectActionOptions& o) {
  auto action = std::make_shared<adapter::RuleActionReject>();
  // The options were checked when read; a record built otherwise with a
  // method of no name is a programming fault.
  auto method = o.method.empty() ? adapter::RejectMethod::kDefault : adapter::RejectMethodFromName(o.method);
  if (!method) {
    std::fprintf(stderr, "unknown reject method: %s\n", o.method.c_str());
    std::abort();
  }
  action->method = *method;
  action->no_drop = o.no_drop;
  action->logger = std::move(logger);
  return action;
}

// Reached when no branch handled the kind. Being noreturn, it lets both builders end with this
// call and no return value.
[[noreturn]] void Abort(const std::string& kind) {
  std::fprintf(stderr, "unknown rule action: %s\n", kind.c_str());
  std::abort();
}

}  // namespace

// Appends to the lists passed in, so a name given twice adds its sniffers twice, and no names
// succeed with nothing added. For {"dns", "tls"} stream gains two entries and packet one. On
// failure the sniffers of earlier names stay: {"tls", "foo"} leaves one stream sniffer and sets
// unknown to "foo".
bool SelectSniffers(const std::vector<std::string>& names, std::vector<adapter::StreamSniffer>& stream,
                    std::vector<adapter::PacketSniffer>& packet, std::string& unknown) {
  const adapter::SnifferTable& t = adapter::Sniffers();
  for (const auto& name : names) {
    if (name == "tls") {
      stream.push_back(t.tls_client_hello);
    } else if (name == "http") {
      stream.push_back(t.http_host);
    } else if (name == "quic") {
      packet.push_back(t.quic_client_hello);
    } else if (name == "dns") {
      stream.push_back(t.stream_domain_name_query);
      packet.push_back(t.domain_name_query);
    } else if (name == "stun") {
      packet.push_back(t.stun_message);
    } else if (name == "bittorrent") {
      stream.push_back(t.bittorrent);
      packet.push_back(t.utp);
      packet.push_back(t.udp_tracker);
    } else if (name == "dtls") {
      packet.push_back(t.dtls_record);
    } else if (name == "ssh") {
      stream.push_back(t.ssh);
    } else if (name == "rdp") {
      stream.push_back(t.rdp);
    } else if (name == "ntp") {
      packet.push_back(t.ntp);
    } else {
      unknown = name;
      return false;
    }
  }
  return true;
}

// Reads only the options member that belongs to the kind. A kind known only to DNS rules, such as
// predefined, falls through to Abort.
Result<adapter::RuleActionPtr> NewRuleAction(const Context& ctx, log::ContextLoggerPtr logger,
                                             const option::RuleAction& o) {
  const std::string& kind = o.action;
  if (kind.empty()) return adapter::RuleActionPtr();
  if (kind == option::kRuleActionRoute) {
    auto action = std::make_shared<adapter::RuleActionRoute>();
    action->outbound = o.route_options.outbound;
    action->options = RouteOptionsFrom(o.route_options);
    return adapter::RuleActionPtr(action);
  }
  if (kind == option::kRuleActionBypass) {
    auto action = std::make_shared<adapter::RuleActionBypass>();
    action->outbound = o.bypass_options.outbound;
    action->options = RouteOptionsFrom(o.bypass_options);
    return adapter::RuleActionPtr(action);
  }
  if (kind == option::kRuleActionRouteOptions) {
    auto action = std::make_shared<adapter::RuleActionRouteOptions>();
    action->options = RouteOptionsFrom(o.route_options_options);
    return adapter::RuleActionPtr(action);
  }
  if (kind == option::kRuleActionDirect) {
    // The dialer comes first, so its error is returned before an action exists.
    auto dialer = dialer::NewWithOptions(ctx, o.direct_options, false);
    if (!dialer) return dialer.error();
    auto action = std::make_shared<adapter::RuleActionDirect>();
    action->dialer = *dialer;
    // At most two descriptions are shown: none leaves the text empty, {a} gives "(a)", {a, b}
    // gives "(a,b)" and {a, b, c} gives "(a,b,...)".
    const auto descriptions = o.direct_options.Descriptions();
    if (descriptions.size() == 1)
      action->description = "(" + descriptions[0] + ")";
    else if (descriptions.size() == 2)
      action->description = "(" + descriptions[0] + "," + descriptions[1] + ")";
    else if (descriptions.size() > 2)
      action->description = "(" + descriptions[0] + "," + descriptions[1] + ",...)";
    return adapter::RuleActionPtr(action);
  }
  if (kind == option::kRuleActionReject) return adapter::RuleActionPtr(RejectFrom(std::move(logger), o.reject_options));
  if (kind == option::kRuleActionHijackDNS)
    return adapter::RuleActionPtr(std::make_shared<adapter::RuleActionHijackDNS>());
  if (kind == option::kRuleActionSniff) {
    auto action = std::make_shared<adapter::RuleActionSniff>();
    action->sniffer_names = o.sniff_options.sniffer;
    action->timeout = o.sniff_options.timeout.value;
    // Sniffers are looked up while the rule is built, not at match time; on an unknown name the
    // partly filled action is discarded by the return.
    std::string unknown;
    if (!SelectSniffers(action->sniffer_names, action->stream_sniffers, action->packet_sniffers, unknown))
      return Error::New("unknown sniffer: " + unknown);
    return adapter::RuleActionPtr(action);
  }
  if (kind == option::kRuleActionResolve) {
    auto action = std::make_shared<adapter::RuleActionResolve>();
    action->server = o.resolve_options.server;
    action->options = DNSOptionsFrom(o.resolve_options);
    return adapter::RuleActionPtr(action);
  }
  Abort(kind);
}

// Returns a bare pointer, as no branch reports an error; null stands for an empty kind. The
// direct, bypass, sniff, resolve and hijack-DNS kinds are not handled here and end in Abort.
adapter::RuleActionPtr NewDNSRuleAction(log::ContextLoggerPtr logger, const option::DNSRuleAction& o) {
  const std::string& kind = o.action;
  if (kind.empty()) return nullptr;
  if (kind == option::kRuleActionRoute) {
    auto action = std::make_shared<adapter::RuleActionDNSRoute>();
    action->server = o.route_options.server;
    action->options = DNSOptionsFrom(o.route_options);
    return action;
  }
  if (kind == option::kRuleActionRouteOptions) {
    auto action = std::make_shared<adapter::RuleActionDNSRouteOptions>();
    action->options = DNSOptionsFrom(o.route_options_options);
    return action;
  }
  if (kind == option::kRuleActionReject) return RejectFrom(std::move(logger), o.reject_options);
  if (kind == option::kRuleActionPredefined) {
    auto action = std::make_shared<adapter::RuleActionPredefined>();
    // The code and the records are converted now, each list in its configured order, so the action
    // holds built values instead of options.
    action->rcode = option::Build(o.predefined_options.rcode);
    for (const auto& r : o.predefined_options.answer) action->answer.push_back(r.Build());
    for (const auto& r : o.predefined_options.ns) action->ns.push_back(r.Build());
    for (const auto& r : o.predefined_options.extra) action->extra.push_back(r.Build());
    return action;
  }
  Abort(kind);
}

}  // namespace quorlane::rule
