// The reply of a "predefined" DNS rule: the query's ID and question, the
// rule's response code and its records. A record whose owner begins with
// "*" answers for every name that ends with the rest of its owner (so
// "*.a.b." answers for "x.a.b." but not for "a.b."), under that name.
#pragma once

#include "core/adapter/rule_action.h"
#include "core/dns/message.h"

namespace quorlane::dns {

Result<Message> PredefinedResponse(const adapter::RuleActionPredefined& action, Bytes query);

}  // namespace quorlane::dns
