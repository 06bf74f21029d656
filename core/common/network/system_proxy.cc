/*
 * Keeps one process-wide factory behind a mutex: setting replaces it, and asking returns a copy,
 * or a factory that fails when none is stored.
 */
#include "core/common/network/system_proxy.h"

#include <mutex>
#include <utility>

namespace quorlane::network {

namespace {

struct InstalledSystemProxy {
  std::mutex mu;
  SystemProxyFactory factory;
};

InstalledSystemProxy& TheInstalledSystemProxy() {
  static InstalledSystemProxy installed;
  return installed;
}

}  // namespace

void SetSystemProxyFactory(SystemProxyFactory factory) {
  auto& installed = TheInstalledSystemProxy();
  std::lock_guard lock(installed.mu);
  installed.factory = std::move(factory);
}

SystemProxyFactory PlatformSystemProxy() {
  auto& installed = TheInstalledSystemProxy();
  std::lock_guard lock(installed.mu);
  // The copy is called after the lock is released, so a later set does not affect a caller holding
  // it.
  if (installed.factory) return installed.factory;
  return [](const std::string&, uint16_t, bool) -> Result<std::unique_ptr<SystemProxy>> {
    return Error::New("system proxy is not available in this build");
  };
}

}  // namespace quorlane::network
