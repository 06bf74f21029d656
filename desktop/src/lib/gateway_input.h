// Reading what the page and the service hand to the gateway push: the
// gateway records of the page's call, and the routing and detection lists
// of the client configuration with the API hosts.
#pragma once

#include <string>
#include <vector>

#include "core/common/result.h"
#include "desktop/src/lib/bridge.h"
#include "tkproto/tamrik.pb.h"

namespace tamrik {

// The gateways of the call's "gateways" argument: objects with the keys
// tag, address, port, password, sni and the optional line and
// outbound_patch, or arrays of five to seven values in that order.
quorlane::Result<std::vector<tamrik::GatewaySpec>> DecodeGateways(const Invocation& call);

// The remote part from a client configuration document and the addresses.
tamrik::RemoteConfig BuildRemoteConfig(const Json& client_config, const std::vector<std::string>& api_addresses);

}  // namespace tamrik
