// Building the action records of route and DNS rules from their options.
#pragma once

#include "core/adapter/rule_action.h"
#include "core/common/context.h"
#include "core/common/result.h"
#include "core/common/log/logger.h"
#include "core/option/dns_rule_action.h"
#include "core/option/rule_action.h"

namespace quorlane::rule {

// No action for an empty kind. A sniff action with an unknown sniffer
// name fails with "unknown sniffer: <name>"; "direct" fails with its
// dialer's error.
Result<adapter::RuleActionPtr> NewRuleAction(const Context& ctx, log::ContextLoggerPtr logger,
                                             const option::RuleAction& options);
adapter::RuleActionPtr NewDNSRuleAction(log::ContextLoggerPtr logger, const option::DNSRuleAction& options);

// The sniffers a list of names selects, in order; false with the first
// unknown name in `unknown`.
bool SelectSniffers(const std::vector<std::string>& names, std::vector<adapter::StreamSniffer>& stream,
                    std::vector<adapter::PacketSniffer>& packet, std::string& unknown);

}  // namespace quorlane::rule
