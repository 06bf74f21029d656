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
#include "core/adapter/outbound_tag.h"
#include "core/common/context.h"
#include "core/common/result.h"

namespace quorlane::daemon {

// A group whose member can be chosen ("selector").
using Selector = adapter::SelectorGroup;

// A group that picks its member by testing them ("urltest").
class URLTestGroup : public adapter::OutboundGroup {
 public:
  // Tests the members (all of them when forced) and re-selects.
  virtual void URLTest(const Context& ctx, bool force) = 0;
};

// Measures one outbound's delay to the default test address, in ms.
using URLTestFunc = std::function<Result<uint16_t>(const Context& ctx, adapter::Outbound& outbound)>;
// Replaces the tester; an empty one restores the default, which fails with
// "url test is not available in this build".
void SetURLTester(URLTestFunc tester);
URLTestFunc GetURLTester();

}  // namespace quorlane::daemon
