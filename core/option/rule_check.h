// The checks a rule record must pass before a working rule is built from
// it: conditions present, a known type, the destination of a "route"
// action when asked for, and no removed keys.
#pragma once

#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/option/dns_rule.h"
#include "core/option/rule.h"
#include "core/option/rule_set.h"

namespace quorlane::option {

// `check_outbound`: a "route" action must name an outbound. Sub-rules of a
// logical rule are checked without it.
Error CheckRule(const Rule& rule, bool check_outbound);
// `check_server`: a "route" action must name a server. A rule that matches
// outbound tags reports its deprecation note through `ctx`.
Error CheckDNSRule(const Context& ctx, const DNSRule& rule, bool check_server);
Error CheckHeadlessRule(const HeadlessRule& rule);

// The description of a direct action: "" for no items, "(a)", "(a,b)", or
// the first two followed by ",...)".
std::string DescribeDirectAction(const std::vector<std::string>& descriptions);

}  // namespace quorlane::option
