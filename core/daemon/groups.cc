/*
 * Holds the process-wide function that measures an outbound's delay, falling back to
 * urltest::URLTest when none is set.
 */
#include "core/daemon/groups.h"

#include <mutex>

#include "core/transport/urltest/urltest.h"

namespace quorlane::daemon {

namespace {
std::mutex tester_mu;
URLTestFunc& Tester() {
  static URLTestFunc tester;
  return tester;
}
}  // namespace

void SetURLTester(URLTestFunc tester) {
  std::lock_guard lock(tester_mu);
  Tester() = std::move(tester);
}

URLTestFunc GetURLTester() {
  std::lock_guard lock(tester_mu);
  // Returned as a copy, so the caller runs it after the mutex is freed.
  if (Tester()) return Tester();
  return [](Context ctx, adapter::OutboundPtr outbound) { return urltest::URLTest(std::move(ctx), "", std::move(outbound)); };
}

}  // namespace quorlane::daemon
