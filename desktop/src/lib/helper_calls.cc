/*
 * Runs the helper commands, each over a connection of its own that lasts for one unary call. A
 * command builds its request and passes NullReply a lambda that picks the stub and method;
 * NullReply connects, runs it and maps the outcome to JSON null or an error text.
 * VpnMeasureLatency follows the same steps itself because it has a report to return.
 */
#include "desktop/src/lib/helper_calls.h"

#include <google/protobuf/empty.pb.h>

namespace tamrik {
namespace {

using google::protobuf::Empty;

// Connects, makes the call `make` on the connection and answers null, or
// the failure's text.
quorlane::Result<Json> NullReply(HelperClient& helper,
                                 const std::function<grpc::Status(HelperConnection&, grpc::ClientContext*)>& make) {
  // A connection returned here may still be unusable: when the helper did not answer in time, Call
  // returns the stored failure without running `make`, and it surfaces as a status error below.
  QL_ASSIGN_OR_RETURN(auto connection, helper.Connect());
  // Call runs the function before it returns, which is why callers may capture their local request
  // by reference.
  const grpc::Status status =
      connection->Call([&](grpc::ClientContext* context) { return make(*connection, context); });
  if (!status.ok()) return quorlane::Error::New(status.error_message());
  return Json(nullptr);
}

}  // namespace

quorlane::Result<Json> VpnConnect(HelperClient& helper) {
  return NullReply(helper, [](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.control().StartCore(context, Empty(), &reply);
  });
}

quorlane::Result<Json> VpnMeasureLatency(HelperClient& helper) {
  QL_ASSIGN_OR_RETURN(auto connection, helper.Connect());
  tamrik::LatencyReport report;
  const grpc::Status status = connection->Call(
      [&](grpc::ClientContext* context) { return connection->control().MeasureLatency(context, Empty(), &report); });
  if (!status.ok()) return quorlane::Error::New(status.error_message());
  // Created as an array so that a report without gateways answers [] and not null.
  Json entries = Json::array();
  for (const tamrik::GatewayLatency& gateway : report.gateways()) {
    // The two pairs form one object, for example {"tag": "a", "delayMs": 42}.
    entries.push_back({{"tag", gateway.tag()}, {"delayMs", gateway.delay_ms()}});
  }
  return entries;
}

quorlane::Result<Json> VpnSetMode(HelperClient& helper, const std::string& mode) {
  if (mode != "proxy" && mode != "tun") return quorlane::Error::New("invalid mode: " + mode);
  tamrik::SetModeRequest request;
  request.set_mode(mode);
  // This command changes the mode without asking for a connect.
  request.set_connect(false);
  return NullReply(helper, [&request](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.control().SetMode(context, request, &reply);
  });
}

quorlane::Result<Json> VpnSetAutoConnect(HelperClient& helper, bool enabled) {
  tamrik::SetAutoConnectRequest request;
  request.set_enabled(enabled);
  return NullReply(helper, [&request](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.control().SetAutoConnect(context, request, &reply);
  });
}

quorlane::Result<Json> UninstallApp(HelperClient& helper) {
  return NullReply(helper, [](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.control().Uninstall(context, Empty(), &reply);
  });
}

quorlane::Result<Json> ForgetSubscription(HelperClient& helper) {
  return NullReply(helper, [](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.control().ForgetSubscription(context, Empty(), &reply);
  });
}

// Stopping goes to the core's service through daemon(), although VpnConnect starts the core
// through control().
quorlane::Result<Json> VpnDisconnect(HelperClient& helper) {
  return NullReply(helper, [](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.daemon().StopService(context, Empty(), &reply);
  });
}

quorlane::Result<Json> VpnSelectGateway(HelperClient& helper, const std::string& tag) {
  daemon::SelectOutboundRequest request;
  // The group is fixed and must match the selector the helper renders; only the member tag varies,
  // and it is passed on unchecked.
  request.set_grouptag(std::string(kGatewayGroupTag));
  request.set_outboundtag(tag);
  return NullReply(helper, [&request](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.daemon().SelectOutbound(context, request, &reply);
  });
}

quorlane::Result<Json> VpnSetSystemProxy(HelperClient& helper, bool enabled) {
  daemon::SetSystemProxyEnabledRequest request;
  request.set_enabled(enabled);
  return NullReply(helper, [&request](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.daemon().SetSystemProxyEnabled(context, request, &reply);
  });
}

// Not the mode of VpnSetMode: this one is the core's clash mode, and the text is forwarded without
// a check here, so a refusal can only come back as the call's status.
quorlane::Result<Json> VpnSetProxyMode(HelperClient& helper, const std::string& mode) {
  daemon::ClashMode request;
  request.set_mode(mode);
  return NullReply(helper, [&request](HelperConnection& c, grpc::ClientContext* context) {
    Empty reply;
    return c.daemon().SetClashMode(context, request, &reply);
  });
}

}  // namespace tamrik
