// Conversion between the control protocol's messages and the helper's own
// records of gateways and routing settings.
#pragma once

#include "helper/gateway_record.h"
#include "tkproto/tamrik.pb.h"

namespace corvane {

GatewaySpec FromProto(const tamrik::GatewaySpec& in);
tamrik::GatewaySpec ToProto(const GatewaySpec& in);
RemoteConfig FromProto(const tamrik::RemoteConfig& in);
tamrik::RemoteConfig ToProto(const RemoteConfig& in);

}  // namespace corvane
