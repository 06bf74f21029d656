// The one long-lived object of a "run": the settings, the core wrapper and
// its platform handler, the persisted state, the health watches and the
// gRPC server on the control pipe.
//
// Locks, always in this order: core_mu_ (one core start or stop at a time),
// state_mu_ (state, tun_active_, remote_rejected_), a watch's own lock. The
// handler's lock is taken alone; latency_mu_ is only ever tried.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "core/common/result.h"
#include "helper/core_wrapper.h"
#include "helper/service_options.h"
#include "helper/state.h"
#include "helper/watches.h"

namespace corvane::platform {
class PipeListener;
}

namespace corvane {

class Service;

class ServicePlatformHandler final : public PlatformHandler {
 public:
  explicit ServicePlatformHandler(Service* svc) : svc_(svc) {}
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
  Service* svc_;
  std::mutex mu_;
  int proxy_port_ = 0;
  bool proxy_set_ = false;
};

class Service {
 public:
  // Creates the work and temporary folders and enters the work directory.
  // `wrapper` replaces the build's own core wrapper (tests).
  static quorlane::Result<std::unique_ptr<Service>> New(
      ServiceOptions opts,
      std::function<std::unique_ptr<CoreWrapper>(CoreWrapperOptions)> wrapper = nullptr);
  ~Service();

  // On an error the caller must still call Close.
  quorlane::Error Start();
  // Runs once; later calls return at once.
  void Close();

  // Core start orchestration.
  quorlane::Error StartCore();
  quorlane::Error StopCore();
  quorlane::Error Reload();
  quorlane::Result<std::string> TemplateFor(const std::string& mode) const;
  std::string EffectiveMode();  // takes state_mu_

  const ServiceOptions& Opts() const { return opts_; }
  CoreWrapper& Wrapper() { return *started_; }
  ServicePlatformHandler& Handler() { return handler_; }

  // State access for the control server.
  std::mutex& StateMu() { return state_mu_; }
  State& StateLocked() { return state_; }
  const std::string& RemoteRejectedLocked() const { return remote_rejected_; }
  quorlane::Error SaveStateLocked();
  std::mutex& LatencyMu() { return latency_mu_; }
  RefusalWatch& Refusals() { return refusals_; }
  UnreachableWatch& UnreachableW() { return unreachable_; }

  void RecordProxyLeftOn(bool on);

 private:
  Service(ServiceOptions opts, std::function<std::unique_ptr<CoreWrapper>(CoreWrapperOptions)> wrapper);
  quorlane::Error Serve();
  void WatchRefusals();
  quorlane::Error StartCoreWith(const std::vector<GatewaySpec>& gateways, const RemoteConfig* remote);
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
