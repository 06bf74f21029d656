#include "helper/control_server.h"

#include "helper/gateway.h"
#include "helper/log.h"
#include "helper/proto_convert.h"
#include "helper/remote.h"
#include "helper/service.h"
#include "helper/text_format.h"
#include "tkproto/tamrik.grpc.pb.h"

namespace corvane {
namespace {

using google::protobuf::Empty;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;
using quorlane::Error;

Status Fail(StatusCode code, const std::string& text) { return Status(code, text); }

bool GatewaysDiffer(const std::vector<GatewaySpec>& stored, const std::vector<GatewaySpec>& requested) {
  return stored != requested;  // length, then every field of every position
}

class ControlServer final : public tamrik::TamrikControl::Service {
 public:
  explicit ControlServer(corvane::Service* svc) : svc_(svc) {}

  Status SetGateways(ServerContext*, const tamrik::SetGatewaysRequest* req, Empty*) override {
    std::vector<GatewaySpec> gateways;
    for (const auto& g : req->gateways()) gateways.push_back(FromProto(g));
    if (Error e = ValidateGateways(gateways)) return Fail(StatusCode::INVALID_ARGUMENT, e.Text());
    std::optional<RemoteConfig> remote;
    if (req->has_remote()) remote = FromProto(req->remote());
    if (Error e = ValidateRemote(remote ? &*remote : nullptr)) return Fail(StatusCode::INVALID_ARGUMENT, e.Text());
    if (!req->selected().empty() && FindSelected(gateways, req->selected()) < 0)
      return Fail(StatusCode::INVALID_ARGUMENT,
                  "selected tag " + Quoted(req->selected()) + " is not in the gateway list");

    {
      std::lock_guard lock(svc_->StateMu());
      const State& stored = svc_->StateLocked();
      State next = stored;
      bool changed = GatewaysDiffer(stored.gateways, gateways);
      next.gateways = gateways;
      if (remote) {
        if (stored.remote != remote &&
            ((stored.remote && HasRoutingParts(*stored.remote)) || HasRoutingParts(*remote)))
          changed = true;
        next.remote = remote;
      }
      if (!req->selected().empty()) next.selected = req->selected();
      if (!next.selected.empty()) {
        int at = FindSelected(next.gateways, next.selected);
        next.selected = at < 0 ? "" : EffectiveName(next.gateways[static_cast<size_t>(at)]);
      }
      // A selection asked for, or one that the list change moved, is what
      // the running core's group must use.
      bool selection = !req->selected().empty() || next.selected != stored.selected;
      if (Error e = svc_->CommitStateLocked(std::move(next), changed, selection))
        return Fail(StatusCode::INTERNAL, "persist state: " + e.Text());
      const State& now = svc_->StateLocked();
      const RemoteConfig* r = now.remote ? &*now.remote : nullptr;
      svc_->Refusals().Configure(r);
      svc_->UnreachableW().Configure(r);
    }
    if (req->connect()) {
      if (Error e = svc_->StartCore()) return Fail(StatusCode::INTERNAL, e.Text());
    } else if (Error e = svc_->RebuildIfRunning("gateway list changed while connected; rebuilding the core")) {
      return Fail(StatusCode::INTERNAL, "rebuild after a gateway change: " + e.Text());
    }
    return Status::OK;
  }

  Status StartCore(ServerContext*, const Empty*, Empty*) override {
    if (Error e = svc_->StartCore()) return Fail(StatusCode::FAILED_PRECONDITION, e.Text());
    return Status::OK;
  }

  Status ForgetSubscription(ServerContext*, const Empty*, Empty*) override {
    // The running core's group keeps its own record of the choice; it is
    // dropped with the subscription.
    svc_->ForgetSelection();
    if (Error e = svc_->StopCore()) return Fail(StatusCode::INTERNAL, "stop the core: " + e.Text());
    {
      std::lock_guard lock(svc_->StateMu());
      State next = svc_->StateLocked();
      next.gateways.clear();
      next.selected.clear();
      next.auto_connect = false;
      if (Error e = svc_->CommitStateLocked(std::move(next), true, true))
        return Fail(StatusCode::INTERNAL, "persist state: " + e.Text());
    }
    Logf("subscription forgotten: core stopped, gateways cleared, auto-connect off");
    return Status::OK;
  }

  Status GetSettings(ServerContext*, const Empty*, tamrik::Settings* out) override {
    std::string mode = svc_->EffectiveMode();
    {
      std::lock_guard lock(svc_->StateMu());
      const State& st = svc_->StateLocked();
      out->set_auto_connect(st.auto_connect);
      out->set_selected(st.selected);
      out->set_mode(mode);
      out->set_tun_available(!svc_->Opts().template_tun_path.empty());
      for (const auto& g : st.gateways) out->add_gateway_tags(g.tag);
      out->set_remote_rejected(svc_->RemoteRejectedLocked());
    }
    bool running = CoreRunning(svc_->Wrapper());
    out->set_core_running(running);
    if (running) {
      auto now = WatchClock::now();
      out->set_gateway_refused(svc_->Refusals().Refused(now));
      out->set_gateway_unreachable(svc_->UnreachableW().Unreachable(now));
    }
    return Status::OK;
  }

  Status SetAutoConnect(ServerContext*, const tamrik::SetAutoConnectRequest* req, Empty*) override {
    {
      std::lock_guard lock(svc_->StateMu());
      State next = svc_->StateLocked();
      next.auto_connect = req->enabled();
      if (Error e = svc_->CommitStateLocked(std::move(next)))
        return Fail(StatusCode::INTERNAL, "persist state: " + e.Text());
    }
    Logf("auto-connect set to {}", req->enabled());
    return Status::OK;
  }

  Status SetMode(ServerContext*, const tamrik::SetModeRequest* req, Empty*) override {
    const std::string& mode = req->mode();
    if (mode != "proxy" && mode != "tun")
      return Fail(StatusCode::INVALID_ARGUMENT,
                  "mode must be " + Quoted("proxy") + " or " + Quoted("tun") + ", got " + Quoted(mode));
    if (auto t = svc_->TemplateFor(mode); !t.ok()) return Fail(StatusCode::FAILED_PRECONDITION, t.error().Text());
    {
      std::lock_guard lock(svc_->StateMu());
      State next = svc_->StateLocked();
      next.mode = mode;
      if (Error e = svc_->CommitStateLocked(std::move(next), true))
        return Fail(StatusCode::INTERNAL, "persist state: " + e.Text());
    }
    Logf("mode set to {}", mode);
    if (Error e = svc_->StartCoreIf(req->connect())) return Fail(StatusCode::INTERNAL, e.Text());
    return Status::OK;
  }

  Status MeasureLatency(ServerContext*, const Empty*, tamrik::LatencyReport*) override {
    std::unique_lock busy(svc_->LatencyMu(), std::try_to_lock);
    if (!busy.owns_lock()) return Fail(StatusCode::UNAVAILABLE, "a latency measurement is already running");
    bool any;
    {
      std::lock_guard lock(svc_->StateMu());
      any = !svc_->StateLocked().gateways.empty();
    }
    if (!any) return Status::OK;
    return Fail(StatusCode::UNAVAILABLE, "gateway latency measurement is not available in this build");
  }

  Status Uninstall(ServerContext*, const Empty*, Empty*) override {
    return Fail(StatusCode::UNIMPLEMENTED, "uninstall from Settings \u2192 Apps on this platform");
  }

 private:
  corvane::Service* svc_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewControlServer(Service* svc) { return std::make_unique<ControlServer>(svc); }

}  // namespace corvane
