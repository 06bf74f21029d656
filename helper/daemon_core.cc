// The helper's view of the core's service wrapper (quorlane::daemon): the
// wrapper runs the core, and its gRPC service shares the control pipe.
#include "core/daemon/grpc_service.h"
#include "core/daemon/started_service.h"
#include "core/include/hooks.h"
#include "helper/daemon_core.h"

namespace corvane {
namespace {

using quorlane::Error;
namespace qd = quorlane::daemon;

// Passes the wrapper's callbacks on to the helper's handler.
class HandlerBridge final : public qd::PlatformHandler {
 public:
  // The wrapper calls back through the core's handler interface, while the helper implements its
  // own; this class turns one into the other.
  explicit HandlerBridge(corvane::PlatformHandler* h) : h_(h) {}
  Error ServiceReload() override { return h_->ServiceReload(); }
  Error ServiceStop() override { return h_->ServiceStop(); }
  Error SetSystemProxyEnabled(bool enabled) override { return h_->SetSystemProxyEnabled(enabled); }
  quorlane::Result<::daemon::SystemProxyStatus> SystemProxyStatus() override {
    // The handler answers with plain fields, which are copied into the protobuf message the
    // wrapper expects. This override therefore has no error of its own to return.
    auto s = h_->GetSystemProxyStatus();
    ::daemon::SystemProxyStatus out;
    out.set_available(s.available);
    out.set_enabled(s.enabled);
    return out;
  }
  void WriteDebugMessage(const std::string& message) override { h_->WriteDebugMessage(message); }

 private:
  // Borrowed, not owned: the handler has to outlive the wrapper that shares this bridge.
  corvane::PlatformHandler* h_;
};

// Owns the wrapper and a gRPC server built over that same wrapper, so direct calls and calls
// arriving through gRPC act on one core.
class DaemonCore final : public CoreWrapper {
 public:
  explicit DaemonCore(const CoreWrapperOptions& o)
      : wrapper_(qd::NewStartedService(o.base, std::make_shared<HandlerBridge>(o.handler), o.debug,
                                       static_cast<int>(o.log_lines))),
        server_(wrapper_) {}

  Error StartOrReloadService(const std::string& document) override {
    qd::OverrideOptions none;  // the TUN inbound's auto-redirect stays off
    return wrapper_->StartOrReloadService(document, &none);
  }
  Error CloseService() override { return wrapper_->CloseService(); }
  // The state is cast by its number, so CoreStatus must number its values as the wrapper's state
  // does; change both together.
  CoreStatus Status() const override { return static_cast<CoreStatus>(wrapper_->CurrentStatus().state); }
  std::string ErrorMessage() const override { return wrapper_->CurrentStatus().error_message; }
  bool HasInstance() const override { return wrapper_->Instance() != nullptr; }
  Error SubscribeLog(const quorlane::Context& ctx, const std::function<bool(const LogBatch&)>& send) override {
    // Turns each log message into one LogBatch that keeps the reset flag and the text of the
    // lines. A false from `send` becomes an error, which is how the stream learns that the
    // receiver is done.
    qd::ContextStream<::daemon::Log> stream(ctx, [&](const ::daemon::Log& log) -> Error {
      LogBatch batch;
      batch.reset = log.reset();
      for (const auto& m : log.messages()) batch.lines.push_back(m.message());
      return send(batch) ? Error{} : Error::New("log sink closed");
    });
    return wrapper_->SubscribeLog(stream);
  }
  void Close() override { wrapper_->Close(); }
  Error SelectOutbound(const std::string& group, const std::string& outbound) override {
    return wrapper_->SelectOutbound(group, outbound);
  }
  void ForgetSelection(const std::string& group) override {
    // Writes an empty selection for the group. Without an instance or a cache file nothing
    // happens, and a failed write is dropped because the method returns nothing.
    if (auto instance = wrapper_->Instance())
      if (auto cache = instance->CacheFile()) (void)cache->StoreSelected(group, "");
  }
  // Points at a member, so it is valid only while this object lives and must not be deleted.
  grpc::Service* GrpcService() override { return &server_; }
  const std::shared_ptr<qd::StartedService>& Started() const { return wrapper_; }

 private:
  // Must stay above server_: members are built in declaration order, and server_ is constructed
  // from this pointer.
  std::shared_ptr<qd::StartedService> wrapper_;
  qd::StartedServiceServer server_;
};

}  // namespace

std::shared_ptr<qd::StartedService> DaemonWrapperOf(CoreWrapper& w) {
  // Casting the address gives null on a mismatch; casting the reference would throw std::bad_cast.
  auto* own = dynamic_cast<DaemonCore*>(&w);
  return own ? own->Started() : nullptr;
}

std::unique_ptr<CoreWrapper> NewCoreWrapper(CoreWrapperOptions options) {
  // The core's controller and cache file are bound in before the first
  // instance is built; without them every configuration naming one fails.
  quorlane::include::RegisterCoreHooks();
  return std::make_unique<DaemonCore>(options);
}

}  // namespace corvane
