// The system proxy on a Linux desktop: the session's GSettings
// "org.gnome.system.proxy", which GNOME, GIO's proxy resolver and the
// programs that follow them read. Enable points the HTTP and HTTPS proxies
// at a local port and switches the mode to "manual"; Disable puts back
// what Enable found (a user's own proxy survives). Without a session bus
// there is nothing to change, and Enable fails with the reason.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/common/result.h"
#include "core/common/network/system_proxy.h"

namespace corvane::platform {

// The keys a system proxy changes, in the order Enable writes them: the
// addresses first, so the mode never names a proxy half written.
enum class ProxyKey { kHttpHost, kHttpPort, kHttpsHost, kHttpsPort, kMode };
inline constexpr size_t kProxyKeyCount = 5;
using ProxyValue = std::variant<std::string, int32_t>;
// The key's name as GSettings knows it, "org.gnome.system.proxy.http port".
std::string ProxyKeyName(ProxyKey key);

// Where the settings live; the session's GSettings, or a test's own.
class ProxySettingsStore {
 public:
  virtual ~ProxySettingsStore() = default;
  virtual quorlane::Result<ProxyValue> Get(ProxyKey key) = 0;
  virtual quorlane::Error Set(ProxyKey key, const ProxyValue& value) = 0;
  // Returns once what was set has been written through.
  virtual quorlane::Error Sync() = 0;
};

// The session's GSettings, when a session bus answers and the schema is
// installed; otherwise the reason it cannot be used.
quorlane::Result<std::unique_ptr<ProxySettingsStore>> OpenSessionProxySettings();

class SystemProxy final : public quorlane::network::SystemProxy {
 public:
  using StoreFactory = std::function<quorlane::Result<std::unique_ptr<ProxySettingsStore>>()>;
  // `support_socks` is kept for the record: the port is announced as an
  // HTTP proxy, which every port that also speaks SOCKS serves.
  SystemProxy(std::string host, uint16_t port, bool support_socks, StoreFactory store = OpenSessionProxySettings);

  // A failure puts back every key it had already changed.
  quorlane::Error Enable() override;
  bool IsEnabled() const override { return enabled_; }
  // Puts back the settings Enable found, once; without an Enable there is
  // nothing to put back and nothing is written.
  quorlane::Error Disable() override;

 private:
  using Snapshot = std::array<ProxyValue, kProxyKeyCount>;
  quorlane::Error Restore(ProxySettingsStore& store, const Snapshot& before, size_t changed);

  std::string host_;
  uint16_t port_;
  bool support_socks_;
  StoreFactory open_store_;
  bool enabled_ = false;
  std::optional<Snapshot> before_;
};

// Makes listeners that ask for the system proxy use SystemProxy.
void InstallSystemProxy();

}  // namespace corvane::platform
