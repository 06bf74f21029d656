// The controller's mode, the system proxy, connections, deprecation notes
// and the host's stop and reload.
#include "core/adapter/manager_util.h"
#include "core/daemon/started_service.h"

namespace quorlane::daemon {

// Needs a started core that has a controller; without either the caller gets an error, not an
// empty status.
Result<::daemon::ClashModeStatus> StartedService::GetClashModeStatus() {
  auto instance = InstanceIn({ServiceState::kStarted});
  if (!instance) return instance.error();
  auto controller = (*instance)->ClashServer();
  if (!controller) return adapter::ErrInvalid();
  ::daemon::ClashModeStatus out;
  for (const auto& mode : controller->ModeList()) out.add_modelist(mode);
  out.set_currentmode(controller->Mode());
  return out;
}

Error StartedService::SubscribeClashMode(ServerStream<::daemon::ClashMode>& stream) {
  return SendOnNotifications(stream, *clash_mode_observer_, [&]() -> Error {
    // Instance and controller are looked up again on each run of this callback, so nothing here
    // keeps an old core alive between notifications or reads the mode of a replaced one.
    auto instance = InstanceIn({ServiceState::kStarted});
    if (!instance) return instance.error();
    auto controller = (*instance)->ClashServer();
    if (!controller) return adapter::ErrInvalid();
    ::daemon::ClashMode mode;
    mode.set_mode(controller->Mode());
    return stream.Send(mode);
  });
}

Error StartedService::SetClashMode(const std::string& mode) {
  auto instance = InstanceIn({ServiceState::kStarted});
  if (!instance) return instance.error();
  // A core without a controller is no error here, unlike in GetClashModeStatus: the call succeeds
  // and changes nothing.
  if (auto controller = (*instance)->ClashServer()) controller->SetMode(mode);
  return {};
}

Result<::daemon::SystemProxyStatus> StartedService::GetSystemProxyStatus() { return handler_->SystemProxyStatus(); }

Error StartedService::SetSystemProxyEnabled(bool enabled) { return handler_->SetSystemProxyEnabled(enabled); }

Error StartedService::CloseConnection(const std::string& id_text) {
  // A core that is still starting is accepted too, since it may already carry connections.
  auto instance = InstanceIn({ServiceState::kStarting, ServiceState::kStarted});
  if (!instance) return instance.error();
  UUID id{};
  // Text that is no UUID is not reported: the lookup goes on with a zero id.
  if (!ParseUUID(id_text, id)) id = UUID{};
  if (auto controller = (*instance)->ClashServer())
    if (auto tracker = controller->TrafficManager())
      if (auto connection = tracker->Connection(id)) (void)connection->Close();
  return {};
}

Error StartedService::CloseAllConnections() {
  // No state is required here: with no instance there is nothing to close, and the call succeeds.
  if (auto instance = Instance())
    if (auto manager = instance->ConnectionManager()) manager->CloseAll();
  return {};
}

Result<::daemon::DeprecatedWarnings> StartedService::GetDeprecatedWarnings() {
  auto instance = InstanceIn({ServiceState::kStarted});
  if (!instance) return instance.error();
  ::daemon::DeprecatedWarnings out;
  // Get empties the collector, so these notes go to this caller alone and a second call returns
  // only what was reported since. The vector comes back by value, so the loop needs no lock.
  for (const auto& note : (*instance)->Deprecated()->Get()) {
    auto* warning = out.add_warnings();
    warning->set_message(note.Message());
    warning->set_impending(note.Impending());
    warning->set_migrationlink(note.migration_link);
  }
  return out;
}

// Stop and reload go straight to the handler without looking at the instance or its state; the
// handler's error is returned as it is.
Error StartedService::StopService() { return handler_->ServiceStop(); }

Error StartedService::ReloadService() { return handler_->ServiceReload(); }

}  // namespace quorlane::daemon
