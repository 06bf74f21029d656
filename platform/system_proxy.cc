/*
 * Switches the desktop's proxy settings to one host and port and later puts the earlier values
 * back. Enable opens a store, snapshots the keys, writes the new values and syncs; Restore serves
 * both its rollback and Disable. The snapshot in before_ counts only while enabled_ is true, and
 * the store is opened afresh for each run instead of being held.
 */
#include "platform/system_proxy.h"

#include <vector>

namespace corvane::platform {

using quorlane::Error;

namespace {

constexpr ProxyKey kKeys[kProxyKeyCount] = {ProxyKey::kHttpHost, ProxyKey::kHttpPort, ProxyKey::kHttpsHost,
                                            ProxyKey::kHttpsPort, ProxyKey::kMode};

}  // namespace

std::string ProxyKeyName(ProxyKey key) {
  switch (key) {
    case ProxyKey::kHttpHost:
      return "org.gnome.system.proxy.http host";
    case ProxyKey::kHttpPort:
      return "org.gnome.system.proxy.http port";
    case ProxyKey::kHttpsHost:
      return "org.gnome.system.proxy.https host";
    case ProxyKey::kHttpsPort:
      return "org.gnome.system.proxy.https port";
    case ProxyKey::kMode:
      break;
  }
  return "org.gnome.system.proxy mode";
}

SystemProxy::SystemProxy(std::string host, uint16_t port, bool support_socks, StoreFactory store)
    : host_(std::move(host)), port_(port), support_socks_(support_socks), open_store_(std::move(store)) {}

// Undoes the first `changed` keys, last one first: 3 gives indexes 2, 1, 0, and 0 gives none. A
// full undo thus resets the mode before the addresses. A key that fails does not stop the rest.
Error SystemProxy::Restore(ProxySettingsStore& store, const Snapshot& before, size_t changed) {
  std::vector<Error> errors;
  for (size_t i = changed; i-- > 0;)
    if (Error err = store.Set(kKeys[i], before[i])) errors.push_back(quorlane::Wrap("restore " + ProxyKeyName(kKeys[i]), err));
  if (Error err = store.Sync()) errors.push_back(err);
  return quorlane::Join(std::move(errors));
}

Error SystemProxy::Enable() {
  auto store = open_store_();
  if (!store) return store.error();
  // All keys are read before the first write, so a failed read leaves the settings untouched.
  Snapshot before;
  for (size_t i = 0; i < kProxyKeyCount; ++i) {
    auto value = (*store)->Get(kKeys[i]);
    if (!value) return quorlane::Wrap("read " + ProxyKeyName(kKeys[i]), value.error());
    before[i] = std::move(*value);
  }
  // Enabled again: what was there before the first Enable stays the one
  // Disable puts back.
  if (enabled_ && before_) before = *before_;
  const int32_t port = port_;
  const ProxyValue wanted[kProxyKeyCount] = {host_, port, host_, port, std::string("manual")};
  for (size_t i = 0; i < kProxyKeyCount; ++i) {
    if (Error err = (*store)->Set(kKeys[i], wanted[i])) {
      Error failure = quorlane::Wrap("write " + ProxyKeyName(kKeys[i]), err);
      // Key i itself was refused, so only those before it are undone: a failure at the HTTPS host,
      // index 2, restores indexes 1 and 0.
      if (Error undo = Restore(**store, before, i)) return quorlane::Join({failure, undo});
      return failure;
    }
  }
  if (Error err = (*store)->Sync()) {
    if (Error undo = Restore(**store, before, kProxyKeyCount)) return quorlane::Join({err, undo});
    return err;
  }
  // Recorded only after the sync, so a failed first Enable leaves Disable nothing to do.
  before_ = std::move(before);
  enabled_ = true;
  return {};
}

Error SystemProxy::Disable() {
  // Nothing was changed through this object, or it was put back already.
  if (!before_ || !enabled_) return {};
  auto store = open_store_();
  if (!store) return store.error();
  // On failure enabled_ stays true, so Disable can be called again with the same snapshot.
  if (Error err = Restore(**store, *before_, kProxyKeyCount)) return err;
  enabled_ = false;
  return {};
}

void InstallSystemProxy() {
  quorlane::network::SetSystemProxyFactory(
      [](const std::string& host, uint16_t port,
         bool support_socks) -> quorlane::Result<std::unique_ptr<quorlane::network::SystemProxy>> {
        return std::unique_ptr<quorlane::network::SystemProxy>(std::make_unique<SystemProxy>(host, port, support_socks));
      });
}

}  // namespace corvane::platform
