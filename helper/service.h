// The one long-lived object of a "run": the settings, the core wrapper and
// its platform handler, the persisted state, the health watches and the
// gRPC server on the control pipe.
//
// Locks, always in this order: core_mu_ (one core start or stop at a time),
// state_mu_ (state, tun_active_, remote_rejected_, the generations), a
// watch's own lock. The
// handler's lock is taken alone; latency_mu_ is only ever tried.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "core/common/result.h"
#include "helper/core_wrapper.h"
#include "helper/service_options.h"
#include "helper/state.h"
#include "helper/watches.h"

namespace corvane::platform {
class PipeListener;
class SystemProxy;
}

namespace corvane {

class Service;

class ServicePlatformHandler final : public PlatformHandler {
 public:
  explicit ServicePlatformHandler(Service* svc);
  ~ServicePlatformHandler() override;
  quorlane::Error ServiceReload() override;
  quorlane::Error ServiceStop() override;
  quorlane::Error SetSystemProxyEnabled(bool enabled) override;
  SystemProxyStatus GetSystemProxyStatus() override;
  void WriteDebugMessage(const std::string& text) override;

  void SetProxyPort(int port);
  int Port();
  bool DirtySystemProxy();

 private:
  void SetProxySet(bool set);
  quorlane::Error SetSystemProxyHook(bool enabled, int port);
  Service* svc_;
  std::mutex mu_;
  int proxy_port_ = 0;
  bool proxy_set_ = false;
  // Guards system_proxy_; taken alone, like mu_.
  std::mutex proxy_mu_;
  std::unique_ptr<platform::SystemProxy> system_proxy_;
};

// A new gateway list from the desktop application.
struct GatewayUpdate {
  std::vector<GatewaySpec> gateways;
  std::optional<RemoteConfig> remote;  // unset: keep the stored one
  std::string selected;                // empty: keep the stored selection
  bool connect = false;                // start the core afterwards
};

struct GatewayLatency {
  std::string tag;
  uint32_t delay_ms = 0;
};

// What the desktop application shows of the helper.
struct ControlSettings {
  bool auto_connect = false;
  std::string selected;
  std::string mode;
  bool tun_available = false;
  std::vector<std::string> gateway_tags;
  std::string remote_rejected;
  bool core_running = false;
  // Read only while the core runs.
  bool gateway_refused = false;
  std::string gateway_unreachable;
};

class Service {
 public:
  // Creates the work and temporary folders and enters the work directory.
  // `wrapper` replaces the build's own core wrapper (tests).
  static quorlane::Result<std::unique_ptr<Service>> New(
      ServiceOptions opts, std::function<std::unique_ptr<CoreWrapper>(CoreWrapperOptions)> wrapper = nullptr);
  ~Service();

  // On an error the caller must still call Close.
  quorlane::Error Start();
  // Runs once; later calls return at once.
  void Close();

  // Core start orchestration. Each takes the core lock for its whole run,
  // so whether the core runs is decided with no start or stop in between.
  quorlane::Error StartCore();
  // Starts the core when `connect` is set or the core runs.
  quorlane::Error StartCoreIf(bool connect);
  // Rebuilds a running core that was built from an older stored state;
  // `announce` is logged just before. Nothing when the core is stopped.
  quorlane::Error RebuildIfRunning(const char* announce);
  // Drops the running core's own record of its gateway choice.
  void ForgetSelection();
  quorlane::Error StopCore();
  quorlane::Error Reload();
  quorlane::Result<std::string> TemplateFor(const std::string& mode) const;
  std::string EffectiveMode();  // takes state_mu_

  const ServiceOptions& Opts() const { return opts_; }
  CoreWrapper& Wrapper() { return *started_; }
  ServicePlatformHandler& Handler() { return handler_; }

  // The operations of the control server. Errors carry the kind of refusal
  // (control_error.h); any other error is an internal failure.
  quorlane::Error SetGateways(GatewayUpdate update);
  quorlane::Error StartCoreOnRequest();
  // Stops the core and clears the stored subscription and auto-connect.
  quorlane::Error ForgetSubscription();
  ControlSettings Settings();
  quorlane::Error SetAutoConnect(bool enabled);
  quorlane::Error SetMode(const std::string& mode, bool connect);
  // The best round trip to each stored gateway that answered, by tag.
  quorlane::Result<std::vector<GatewayLatency>> MeasureLatency(const quorlane::Context& ctx);
  quorlane::Error Uninstall();

  void RecordProxyLeftOn(bool on);

 private:
  Service(ServiceOptions opts, std::function<std::unique_ptr<CoreWrapper>(CoreWrapperOptions)> wrapper);
  // Builds the control server on the taken pipe and starts serving it.
  quorlane::Error Serve();
  void WatchRefusals();
  // Saves `next` and only then makes it the stored state, so that a failed
  // save changes nothing. `rebuild` marks a change that the running core
  // must be rebuilt for; `selection` one of the stored selection.
  quorlane::Error CommitStateLocked(State next, bool rebuild = false, bool selection = false);
  // Changes a copy of the stored state under the state lock and commits it.
  template <typename Change>
  quorlane::Error UpdateState(Change change, bool rebuild = false, bool selection = false) {
    std::lock_guard lock(state_mu_);
    State next = state_;
    change(next);
    return CommitStateLocked(std::move(next), rebuild, selection);
  }
  quorlane::Error StartCoreLocked();
  quorlane::Error StartCoreWith(const std::vector<GatewaySpec>& gateways, const RemoteConfig* remote, int running_port);
  // Makes the running core's gateway group follow a changed selection.
  void FollowSelectionLocked();
  std::string EffectiveModeLocked() const;
  void ReleaseDNS();

  ServiceOptions opts_;
  ServicePlatformHandler handler_;
  std::unique_ptr<CoreWrapper> started_;
  std::mutex state_mu_;
  State state_;
  bool tun_active_ = false;
  std::mutex latency_mu_;
  RefusalWatch refusals_;
  UnreachableWatch unreachable_;
  std::string remote_rejected_;
  // Counts the stored changes that need a rebuild; core_generation_ is the
  // count the last core start was built from.
  uint64_t state_generation_ = 0;
  uint64_t core_generation_ = 0;
  // The stored selection changed since the core's group last followed it.
  bool selection_changed_ = false;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::unique_ptr<grpc::Service> control_;
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread accept_thread_;
  std::thread watch_thread_;
  std::once_flag close_once_;
  quorlane::Context done_;
  quorlane::Context::CancelFunc close_done_;
  std::mutex core_mu_;
};

}  // namespace corvane
