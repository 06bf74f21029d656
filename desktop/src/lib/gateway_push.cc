/*
 * Performs one gateway push as a single request, decoding the arguments and gathering the settings
 * before it connects, so a bad argument fails without the helper being contacted.
 */
#include "desktop/src/lib/gateway_push.h"

#include <google/protobuf/empty.pb.h>

namespace tamrik {

quorlane::Result<Json> VpnSetGateways(HelperClient& helper, RemoteSettingsSource& settings, const Invocation& call) {
  QL_ASSIGN_OR_RETURN(std::vector<tamrik::GatewaySpec> gateways, DecodeGateways(call));
  QL_ASSIGN_OR_RETURN(std::optional<std::string> selected, ArgOptionalString(call, "selected"));
  QL_ASSIGN_OR_RETURN(const bool connect, ArgBool(call, "connect"));

  tamrik::SetGatewaysRequest request;
  for (tamrik::GatewaySpec& gateway : gateways) *request.add_gateways() = std::move(gateway);
  // No selection and an empty selection are sent alike, as an empty string.
  request.set_selected(selected.value_or(""));
  request.set_connect(connect);
  const Json config = settings.ClientConfig();
  *request.mutable_remote() = BuildRemoteConfig(config, settings.ApiAddresses());

  QL_ASSIGN_OR_RETURN(auto connection, helper.Connect());
  google::protobuf::Empty reply;
  const grpc::Status status = connection->Call(
      [&](grpc::ClientContext* context) { return connection->control().SetGateways(context, request, &reply); });
  // Covers a refusal by the helper as well as a call cancelled by the client's timer or shutdown.
  if (!status.ok()) return quorlane::Error::New(status.error_message());
  return Json(nullptr);
}

}  // namespace tamrik
