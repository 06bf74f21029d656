/*
 * Serves the gRPC control calls by turning each request into the service's own types, calling the
 * service and turning its answer back into a message. Errors from the service pass through
 * ToStatus, so the handlers choose no status codes for them. The handlers keep no state of their
 * own beyond the pointer to the service.
 */
#include "helper/control_server.h"

#include "helper/caller_watch.h"

#include "helper/control_error.h"
#include "helper/proto_convert.h"
#include "helper/service.h"
#include "tkproto/tamrik.grpc.pb.h"

namespace corvane {
namespace {

using google::protobuf::Empty;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// The status a control call answers with for a service error.
Status ToStatus(const quorlane::Error& err) {
  if (!err) return Status::OK;
  static constexpr std::pair<Refusal, StatusCode> kCodes[] = {
      {Refusal::kInvalidArgument, StatusCode::INVALID_ARGUMENT},
      {Refusal::kFailedPrecondition, StatusCode::FAILED_PRECONDITION},
      {Refusal::kUnavailable, StatusCode::UNAVAILABLE},
      {Refusal::kUnimplemented, StatusCode::UNIMPLEMENTED},
  };
  // The error's text is passed on with the code. A new Refusal kind needs a row in this table, or
  // its errors are answered as INTERNAL.
  for (const auto& [kind, code] : kCodes)
    if (IsRefusal(err, kind)) return Status(code, err.Text());
  return Status(StatusCode::INTERNAL, err.Text());
}

class ControlServer final : public tamrik::TamrikControl::Service {
 public:
  explicit ControlServer(corvane::Service* svc) : svc_(svc) {}

  Status SetGateways(ServerContext*, const tamrik::SetGatewaysRequest* req, Empty*) override {
    GatewayUpdate update;
    for (const auto& g : req->gateways()) update.gateways.push_back(FromProto(g));
    // The remote part is set only when the request carries one; reading an absent field would
    // yield a message of default values that looks like a real one.
    if (req->has_remote()) update.remote = FromProto(req->remote());
    update.selected = req->selected();
    update.connect = req->connect();
    return ToStatus(svc_->SetGateways(std::move(update)));
  }

  Status StartCore(ServerContext*, const Empty*, Empty*) override { return ToStatus(svc_->StartCoreOnRequest()); }

  Status ForgetSubscription(ServerContext*, const Empty*, Empty*) override {
    return ToStatus(svc_->ForgetSubscription());
  }

  Status GetSettings(ServerContext*, const Empty*, tamrik::Settings* out) override {
    // All fields are filled from this one result, so the reply does not mix values from separate
    // calls.
    ControlSettings s = svc_->Settings();
    out->set_auto_connect(s.auto_connect);
    out->set_selected(s.selected);
    out->set_mode(s.mode);
    out->set_tun_available(s.tun_available);
    for (const auto& tag : s.gateway_tags) out->add_gateway_tags(tag);
    out->set_remote_rejected(s.remote_rejected);
    out->set_core_running(s.core_running);
    // The two gateway flags are filled in only while the core runs; otherwise they stay unset in
    // the reply.
    if (s.core_running) {
      out->set_gateway_refused(s.gateway_refused);
      out->set_gateway_unreachable(s.gateway_unreachable);
    }
    return Status::OK;
  }

  Status SetAutoConnect(ServerContext*, const tamrik::SetAutoConnectRequest* req, Empty*) override {
    return ToStatus(svc_->SetAutoConnect(req->enabled()));
  }

  Status SetMode(ServerContext*, const tamrik::SetModeRequest* req, Empty*) override {
    return ToStatus(svc_->SetMode(req->mode(), req->connect()));
  }

  Status MeasureLatency(ServerContext* call, const Empty*, tamrik::LatencyReport* out) override {
    // No new round of echoes starts once the caller has gone.
    CallerWatch watch([call] { return call->IsCancelled(); });
    // The watch asks IsCancelled every 50 ms, its default period, and ends this context when the
    // answer is true. Its destructor joins the polling thread before the handler returns, so
    // `call` is not used after that.
    auto measured = svc_->MeasureLatency(watch.ctx());
    // On an error the handler returns before adding any gateway to the report.
    if (!measured) return ToStatus(measured.error());
    for (const auto& entry : *measured) {
      auto* gateway = out->add_gateways();
      gateway->set_tag(entry.tag);
      gateway->set_delay_ms(entry.delay_ms);
    }
    return Status::OK;
  }

  Status Uninstall(ServerContext*, const Empty*, Empty*) override { return ToStatus(svc_->Uninstall()); }

 private:
  // Not owned: the service must outlive this server.
  corvane::Service* svc_;
};

}  // namespace

// Returned as the gRPC base type, so users of the header need neither the handler class nor the
// generated code.
std::unique_ptr<grpc::Service> NewControlServer(Service* svc) { return std::make_unique<ControlServer>(svc); }

}  // namespace corvane
