/*
 * Adapts gRPC calls to the StartedService object: each handler unpacks its request, makes one call
 * on the shared service and turns the outcome into a grpc::Status. Unary handlers that return data
 * go through Reply, those that only report an error through ToStatus. Subscribe handlers wrap the
 * call's writer in a GrpcStream on the stack and stay inside the service call until the stream
 * ends, so an open stream occupies its handler's thread for that long. No state is kept here
 * beyond the service pointer.
 */
#include "core/daemon/grpc_service.h"

namespace quorlane::daemon {
namespace {

// The message of a record the wrapper keeps in a plain form.
::daemon::ServiceStatus ToMessage(const ServiceStatus& status) {
  ::daemon::ServiceStatus message;
  // The cast sends the number unchanged, kStarted as 2 for example, so ServiceState and the
  // protocol's enum must keep equal values.
  message.set_status(static_cast<::daemon::ServiceStatus::Type>(status.state));
  message.set_errormessage(status.error_message);
  return message;
}
// Messages pass through by reference, without a copy. For a ServiceStatus record the overload
// above wins, since a non-template is preferred on an equal match.
template <typename Message>
const Message& ToMessage(const Message& message) {
  return message;
}

// Sends what the wrapper streams (`Item`, a message or a plain record) as
// the call's `Message`s.
template <typename Message, typename Item = Message>
class GrpcStream final : public ServerStream<Item> {
 public:
  // Borrows both pointers, which gRPC owns, so a GrpcStream must not outlive the handler that made
  // it.
  GrpcStream(grpc::ServerContext* ctx, grpc::ServerWriter<Message>* writer) : ctx_(ctx), writer_(writer) {}
  Error Err() const override { return ctx_->IsCancelled() ? ErrCanceled() : Error{}; }
  Error Send(const Item& item) override {
    // Write returns false once the stream is broken. Asking IsCancelled afterwards separates a
    // call that was ended, which becomes CANCELLED, from a lost transport, which becomes UNKNOWN.
    if (writer_->Write(ToMessage(item))) return {};
    return ctx_->IsCancelled() ? ErrCanceled() : Error::New("transport is closing");
  }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerWriter<Message>* writer_;
};

template <typename T>
grpc::Status Reply(Result<T> result, T* reply) {
  // On failure the reply is left untouched and only the status carries the outcome.
  if (!result) return ToStatus(result.error());
  *reply = std::move(result).value();
  return grpc::Status::OK;
}

}  // namespace

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  // Tested before the general case, which would otherwise report an ended call as UNKNOWN.
  if (err.Is(ErrCanceled())) return grpc::Status(grpc::StatusCode::CANCELLED, err.Text());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

StartedServiceServer::StartedServiceServer(std::shared_ptr<StartedService> service) : service_(std::move(service)) {}

grpc::Status StartedServiceServer::StopService(Ctx*, const Empty*, Empty*) { return ToStatus(service_->StopService()); }
grpc::Status StartedServiceServer::ReloadService(Ctx*, const Empty*, Empty*) {
  return ToStatus(service_->ReloadService());
}
grpc::Status StartedServiceServer::SubscribeServiceStatus(Ctx* ctx, const Empty*,
                                                          Writer<::daemon::ServiceStatus>* writer) {
  // The only stream with two types: the service sends plain ServiceStatus records, and GrpcStream
  // converts each one as it is written.
  GrpcStream<::daemon::ServiceStatus, ServiceStatus> stream(ctx, writer);
  return ToStatus(service_->SubscribeServiceStatus(stream));
}
grpc::Status StartedServiceServer::SubscribeLog(Ctx* ctx, const Empty*, Writer<::daemon::Log>* writer) {
  GrpcStream<::daemon::Log> stream(ctx, writer);
  return ToStatus(service_->SubscribeLog(stream));
}
grpc::Status StartedServiceServer::GetDefaultLogLevel(Ctx*, const Empty*, ::daemon::DefaultLogLevel* reply) {
  return Reply(service_->GetDefaultLogLevel(), reply);
}
grpc::Status StartedServiceServer::ClearLogs(Ctx*, const Empty*, Empty*) {
  // Gives back no error to translate, so the call is answered with OK.
  service_->ClearLogs();
  return grpc::Status::OK;
}
grpc::Status StartedServiceServer::SubscribeStatus(Ctx* ctx, const ::daemon::SubscribeStatusRequest* request,
                                                   Writer<::daemon::Status>* writer) {
  GrpcStream<::daemon::Status> stream(ctx, writer);
  // The request's interval counts nanoseconds, so 1000000000 asks for one second; it is passed on
  // as given.
  return ToStatus(service_->SubscribeStatus(std::chrono::nanoseconds(request->interval()), stream));
}
grpc::Status StartedServiceServer::SubscribeGroups(Ctx* ctx, const Empty*, Writer<::daemon::Groups>* writer) {
  GrpcStream<::daemon::Groups> stream(ctx, writer);
  return ToStatus(service_->SubscribeGroups(stream));
}
grpc::Status StartedServiceServer::GetClashModeStatus(Ctx*, const Empty*, ::daemon::ClashModeStatus* reply) {
  return Reply(service_->GetClashModeStatus(), reply);
}
grpc::Status StartedServiceServer::SubscribeClashMode(Ctx* ctx, const Empty*, Writer<::daemon::ClashMode>* writer) {
  GrpcStream<::daemon::ClashMode> stream(ctx, writer);
  return ToStatus(service_->SubscribeClashMode(stream));
}
grpc::Status StartedServiceServer::SetClashMode(Ctx*, const ::daemon::ClashMode* request, Empty*) {
  return ToStatus(service_->SetClashMode(request->mode()));
}
grpc::Status StartedServiceServer::URLTest(Ctx*, const ::daemon::URLTestRequest* request, Empty*) {
  return ToStatus(service_->URLTest(request->outboundtag()));
}
grpc::Status StartedServiceServer::SelectOutbound(Ctx*, const ::daemon::SelectOutboundRequest* request, Empty*) {
  return ToStatus(service_->SelectOutbound(request->grouptag(), request->outboundtag()));
}
grpc::Status StartedServiceServer::SetGroupExpand(Ctx*, const ::daemon::SetGroupExpandRequest* request, Empty*) {
  return ToStatus(service_->SetGroupExpand(request->grouptag(), request->isexpand()));
}
grpc::Status StartedServiceServer::GetSystemProxyStatus(Ctx*, const Empty*, ::daemon::SystemProxyStatus* reply) {
  return Reply(service_->GetSystemProxyStatus(), reply);
}
grpc::Status StartedServiceServer::SetSystemProxyEnabled(Ctx*, const ::daemon::SetSystemProxyEnabledRequest* request,
                                                         Empty*) {
  return ToStatus(service_->SetSystemProxyEnabled(request->enabled()));
}
grpc::Status StartedServiceServer::SubscribeConnections(Ctx* ctx, const ::daemon::SubscribeConnectionsRequest* request,
                                                        Writer<::daemon::ConnectionEvents>* writer) {
  GrpcStream<::daemon::ConnectionEvents> stream(ctx, writer);
  // Same unit as in SubscribeStatus: 500000000 means half a second.
  return ToStatus(service_->SubscribeConnections(std::chrono::nanoseconds(request->interval()), stream));
}
grpc::Status StartedServiceServer::CloseConnection(Ctx*, const ::daemon::CloseConnectionRequest* request, Empty*) {
  return ToStatus(service_->CloseConnection(request->id()));
}
grpc::Status StartedServiceServer::CloseAllConnections(Ctx*, const Empty*, Empty*) {
  return ToStatus(service_->CloseAllConnections());
}
grpc::Status StartedServiceServer::GetDeprecatedWarnings(Ctx*, const Empty*, ::daemon::DeprecatedWarnings* reply) {
  return Reply(service_->GetDeprecatedWarnings(), reply);
}
grpc::Status StartedServiceServer::GetStartedAt(Ctx*, const Empty*, ::daemon::StartedAt* reply) {
  return Reply(service_->GetStartedAt(), reply);
}

// The builder is given the address only, so ownership stays with the caller.
void RegisterStartedServiceServer(grpc::ServerBuilder& builder, StartedServiceServer& server) {
  builder.RegisterService(&server);
}

}  // namespace quorlane::daemon
