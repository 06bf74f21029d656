/*
 * Builds one status record by putting three separate questions to the helper over a single
 * connection: the first message of the service-status stream, the system proxy flag and the stored
 * settings. The view starts at its defaults and each answer fills its own fields, so a failed call
 * costs only its part of the record. Without a connection none of the three is asked, and the
 * record carries the helper's state and the text for it instead.
 */
#include "desktop/src/lib/status_view.h"

#include <google/protobuf/empty.pb.h>

namespace tamrik {
namespace {

using google::protobuf::Empty;

struct StatusView {
  bool connected = false;
  bool core_running = false;
  bool auto_connect = false;
  std::string mode;
  bool tun_available = false;
  bool system_proxy = false;
  std::string selected;
  std::vector<std::string> gateway_tags;
  bool gateway_refused = false;
  std::string gateway_unreachable;
  HelperState helper_state = HelperState::kReady;
  std::string helper_error;  // empty: null

  Json ToJson() const {
    Json out = Json::object();
    out["connected"] = connected;
    out["version"] = nullptr;
    out["coreRunning"] = core_running;
    out["autoConnect"] = auto_connect;
    out["mode"] = mode;
    out["tunAvailable"] = tun_available;
    out["systemProxy"] = system_proxy;
    out["selected"] = selected;
    out["gatewayTags"] = gateway_tags;
    out["gatewayRefused"] = gateway_refused;
    out["gatewayUnreachable"] = gateway_unreachable;
    out["helperState"] = HelperStateJson(helper_state);
    // The state decides, not the text: kReady gives JSON null, while any other state gives the
    // text even if that is empty.
    out["helperError"] = helper_state == HelperState::kReady ? Json(nullptr) : Json(helper_error);
    return out;
  }
};

}  // namespace

Json VpnGetStatus(HelperClient& helper) {
  StatusView view;
  ChannelOutcome outcome = helper.Channel();
  if (!outcome.connection) {
    view.helper_state = outcome.state;
    view.helper_error = HelperStateText(outcome.state);
    return view.ToJson();
  }
  HelperConnection& c = *outcome.connection;

  daemon::ServiceStatus status;
  const std::function<std::unique_ptr<grpc::ClientReader<daemon::ServiceStatus>>(grpc::ClientContext*)> open_status =
      [&c](grpc::ClientContext* context) { return c.daemon().SubscribeServiceStatus(context, Empty()); };
  if (c.FirstMessage(open_status, &status)) {
    // A first message with any status other than STARTED gives false, the same as no message at
    // all.
    view.connected = status.status() == daemon::ServiceStatus::STARTED;
  }

  daemon::SystemProxyStatus proxy;
  if (c.Call([&](grpc::ClientContext* context) {
         return c.daemon().GetSystemProxyStatus(context, Empty(), &proxy);
       }).ok()) {
    view.system_proxy = proxy.enabled();
  }

  tamrik::Settings settings;
  if (c.Call([&](grpc::ClientContext* context) { return c.control().GetSettings(context, Empty(), &settings); }).ok()) {
    view.auto_connect = settings.auto_connect();
    view.gateway_tags.assign(settings.gateway_tags().begin(), settings.gateway_tags().end());
    view.selected = settings.selected();
    // This flag comes from the settings and `connected` from the status stream, so the two can
    // differ, for instance when only one of the calls succeeds.
    view.core_running = settings.core_running();
    view.mode = settings.mode();
    view.tun_available = settings.tun_available();
    view.gateway_refused = settings.gateway_refused();
    view.gateway_unreachable = settings.gateway_unreachable();
  }
  return view.ToJson();
}

}  // namespace tamrik
