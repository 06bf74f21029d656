// What the wrapper needs of outbound groups beyond adapter::OutboundGroup:
// choosing a selector's member and forcing a URL-test group's test, plus
// the single-member test of plain groups. Results go to the controller's
// URL-test history (clashapi::URLTestHistoryStorage).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/adapter/outbound.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/outbound_tag.h"
#include "core/common/context.h"
#include "core/common/result.h"

namespace quorlane::daemon {

// A group whose member can be chosen ("selector").
using Selector = adapter::SelectorGroup;

// A group that picks its member by testing them ("urltest").
using URLTestGroup = adapter::URLTestGroup;

// Measures one outbound's delay to the default test URL, in ms.
using URLTestFunc = std::function<network::Task<Result<uint16_t>>(Context ctx, adapter::OutboundPtr outbound)>;
// Replaces the tester; an empty one restores the default, the URL test
// through the outbound.
void SetURLTester(URLTestFunc tester);
URLTestFunc GetURLTester();

}  // namespace quorlane::daemon
