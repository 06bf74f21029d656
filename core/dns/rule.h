// What the DNS router needs of DNS rules and their actions. The rule
// engine builds the rules; the router only walks them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/adapter/rule.h"
#include "core/dns/message.h"
#include "core/log/logger.h"
#include "core/option/dns_rule.h"
#include "core/option/domain_strategy.h"

namespace quorlane::dns {

class DNSRule : public adapter::Rule {
 public:
  // The rule also limits the addresses an answer may carry.
  virtual bool WithAddressLimit() const = 0;
  // Matches the limit against `metadata`'s destination addresses.
  virtual bool MatchAddressLimit(adapter::InboundContext& metadata) = 0;
};
using DNSRulePtr = std::shared_ptr<DNSRule>;

// The per-query settings a "route" or "route-options" action sets.
struct DNSRouteSettings {
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<option::Prefix> client_subnet;
};

// "route": the server that answers.
class RuleActionDNSRoute : public adapter::RuleAction {
 public:
  std::string Type() const override { return "route"; }
  virtual std::string Server() const = 0;
  virtual DNSRouteSettings Settings() const = 0;
};

class RuleActionDNSRouteOptions : public adapter::RuleAction {
 public:
  std::string Type() const override { return "route-options"; }
  virtual DNSRouteSettings Settings() const = 0;
};

// "predefined": a fixed reply.
class RuleActionPredefined : public adapter::RuleAction {
 public:
  std::string Type() const override { return "predefined"; }
  virtual int Rcode() const = 0;
  // The reply to `query`.
  virtual Message Response(Bytes query) const = 0;
};

// Builds one DNS rule; the flag asks that a route action's server exists.
using DNSRuleFactory = std::function<Result<DNSRulePtr>(const Context& ctx, log::ContextLoggerPtr logger,
                                                        const option::DNSRule& rule, bool check_server)>;

}  // namespace quorlane::dns
