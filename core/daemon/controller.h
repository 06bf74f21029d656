// What the wrapper reads of the core's controller: the clash mode with its
// list and hook, and the connection tracker with its tables, totals and
// events. The records are the tracker's own.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "core/adapter/clash_server.h"
#include "core/common/observable/observable.h"
#include "core/experimental/clashapi/server.h"
#include "core/experimental/clashapi/trafficontrol/manager.h"

namespace quorlane::daemon {

using trafficontrol::UUID;

// Parses the canonical 8-4-4-4-12 text (either case); false on bad text.
bool ParseUUID(const std::string& text, UUID& out);

// The text form of a matched rule, without its action; empty when none
// matched.
std::string RuleText(const adapter::RulePtr& rule);

// An item of a notification queue: carries nothing.
using Notification = std::monostate;
using NotificationQueue = observable::EventSubscriber<Notification>;
using ConnectionEventQueue = trafficontrol::EventQueue;

// The controller registered in a core, when it is this build's controller.
std::shared_ptr<clashapi::Server> ResolveController(const std::shared_ptr<adapter::ClashServer>& server);

}  // namespace quorlane::daemon
