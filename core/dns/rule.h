// What the DNS router needs of DNS rules: the rule engine builds them, the
// router only walks them and carries out their actions.
#pragma once

#include <functional>

#include "core/adapter/rule.h"
#include "core/common/log/logger.h"
#include "core/option/dns_rule.h"

namespace quorlane::dns {

using DNSRule = adapter::DNSRule;
using DNSRulePtr = adapter::DNSRulePtr;

// Builds one DNS rule; the flag asks that a route action's server exists.
using DNSRuleFactory = std::function<Result<DNSRulePtr>(const Context& ctx, log::ContextLoggerPtr logger,
                                                        const option::DNSRule& rule, bool check_server)>;

}  // namespace quorlane::dns
