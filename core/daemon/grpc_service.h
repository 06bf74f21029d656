// The wrapper served as the gRPC service "daemon.StartedService". A plain
// error becomes status Unknown with its text; an ended call, Cancelled.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "core/daemon/started_service.h"
#include "daemon/started_service.grpc.pb.h"

namespace quorlane::daemon {

// Overrides the generated synchronous service and forwards its RPCs to a StartedService. gRPC may
// run handlers on several threads at once; this class adds no locking and leaves that to the
// service it holds. An RPC without an override here would be answered UNIMPLEMENTED by the
// generated base.
class StartedServiceServer final : public ::daemon::StartedService::Service {
 public:
  using Empty = google::protobuf::Empty;
  using Ctx = grpc::ServerContext;
  // What a Subscribe method writes its messages to; gRPC creates it for the call and owns it.
  template <typename T>
  using Writer = grpc::ServerWriter<T>;

  // Shares ownership, so the service lives at least as long as this server object.
  explicit StartedServiceServer(std::shared_ptr<StartedService> service);

  // For methods that return no data the outcome is in the status alone; the Empty reply is left as
  // it came.
  grpc::Status StopService(Ctx*, const Empty*, Empty*) override;
  grpc::Status ReloadService(Ctx*, const Empty*, Empty*) override;
  // Returns only when the subscription ends, and the returned status then closes the call.
  grpc::Status SubscribeServiceStatus(Ctx*, const Empty*, Writer<::daemon::ServiceStatus>*) override;
  grpc::Status SubscribeLog(Ctx*, const Empty*, Writer<::daemon::Log>*) override;
  grpc::Status GetDefaultLogLevel(Ctx*, const Empty*, ::daemon::DefaultLogLevel*) override;
  grpc::Status ClearLogs(Ctx*, const Empty*, Empty*) override;
  grpc::Status SubscribeStatus(Ctx*, const ::daemon::SubscribeStatusRequest*, Writer<::daemon::Status>*) override;
  grpc::Status SubscribeGroups(Ctx*, const Empty*, Writer<::daemon::Groups>*) override;
  grpc::Status GetClashModeStatus(Ctx*, const Empty*, ::daemon::ClashModeStatus*) override;
  grpc::Status SubscribeClashMode(Ctx*, const Empty*, Writer<::daemon::ClashMode>*) override;
  grpc::Status SetClashMode(Ctx*, const ::daemon::ClashMode*, Empty*) override;
  grpc::Status URLTest(Ctx*, const ::daemon::URLTestRequest*, Empty*) override;
  grpc::Status SelectOutbound(Ctx*, const ::daemon::SelectOutboundRequest*, Empty*) override;
  grpc::Status SetGroupExpand(Ctx*, const ::daemon::SetGroupExpandRequest*, Empty*) override;
  grpc::Status GetSystemProxyStatus(Ctx*, const Empty*, ::daemon::SystemProxyStatus*) override;
  grpc::Status SetSystemProxyEnabled(Ctx*, const ::daemon::SetSystemProxyEnabledRequest*, Empty*) override;
  grpc::Status SubscribeConnections(Ctx*, const ::daemon::SubscribeConnectionsRequest*,
                                    Writer<::daemon::ConnectionEvents>*) override;
  grpc::Status CloseConnection(Ctx*, const ::daemon::CloseConnectionRequest*, Empty*) override;
  grpc::Status CloseAllConnections(Ctx*, const Empty*, Empty*) override;
  grpc::Status GetDeprecatedWarnings(Ctx*, const Empty*, ::daemon::DeprecatedWarnings*) override;
  grpc::Status GetStartedAt(Ctx*, const Empty*, ::daemon::StartedAt*) override;

 private:
  // Set once in the constructor and not replaced, so handlers can read the pointer concurrently
  // without a lock.
  std::shared_ptr<StartedService> service_;
};

// Registers the service with a server being built; `server` must outlive it.
void RegisterStartedServiceServer(grpc::ServerBuilder& builder, StartedServiceServer& server);

// The gRPC status for an operation's error.
grpc::Status ToStatus(const Error& err);

}  // namespace quorlane::daemon
