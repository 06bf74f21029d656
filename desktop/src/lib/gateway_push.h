// vpn_set_gateways: the gateways the front end built from the service's
// list, the selection and the connect flag, sent to the helper with the
// routing and detection settings of the client configuration and the host
// names of the API addresses.
#pragma once

#include <string>
#include <vector>

#include "core/common/result.h"
#include "desktop/src/lib/bridge.h"
#include "desktop/src/lib/gateway_input.h"
#include "desktop/src/lib/helper_client.h"

namespace tamrik {

// Where the settings that go with every push come from: the cached client
// configuration (null when none) and the ordered API base addresses.
class RemoteSettingsSource {
 public:
  virtual ~RemoteSettingsSource() = default;
  virtual Json ClientConfig() = 0;
  virtual std::vector<std::string> ApiAddresses() = 0;
};

// Reads the arguments in the order gateways, selected, connect, builds the
// request and sends it.
quorlane::Result<Json> VpnSetGateways(HelperClient& helper, RemoteSettingsSource& settings, const Invocation& call);

}  // namespace tamrik
