#include "core/daemon/groups.h"

#include <mutex>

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
  if (Tester()) return Tester();
  return [](const Context&, adapter::Outbound&) -> Result<uint16_t> {
    return Error::New("url test is not available in this build");
  };
}

}  // namespace quorlane::daemon
