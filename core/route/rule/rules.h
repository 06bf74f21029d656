// Building route rules, DNS rules and the headless rules of rule sets from
// their option records.
#pragma once

#include "core/adapter/rule.h"
#include "core/common/context.h"
#include "core/common/network/ip_range_set.h"
#include "core/common/result.h"
#include "core/common/log/logger.h"
#include "core/option/dns_rule.h"
#include "core/option/rule.h"
#include "core/option/rule_set.h"

namespace quorlane::rule {

// `check_outbound`: a "route" action must name an outbound. The context's
// registry gives the router and network manager the items refer to.
Result<adapter::RulePtr> NewRule(const Context& ctx, log::ContextLoggerPtr logger, const option::Rule& rule,
                                 bool check_outbound);
// `check_server`: a "route" action must name a server.
Result<adapter::DNSRulePtr> NewDNSRule(const Context& ctx, log::ContextLoggerPtr logger, const option::DNSRule& rule,
                                       bool check_server);
Result<adapter::HeadlessRulePtr> NewHeadlessRule(const Context& ctx, const option::HeadlessRule& rule);
// The sets of the destination IP-CIDR items of a rule made by
// `NewHeadlessRule`, inverted or not, nested rules included.
void AppendDestinationIPSets(const adapter::HeadlessRule& rule,
                             std::vector<std::shared_ptr<const network::IPRangeSet>>& out);

}  // namespace quorlane::rule
