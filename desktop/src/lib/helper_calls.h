// The helper commands that make one unary call: the control service's
// connect, latency, mode, auto-connect and uninstall, and the core
// service's stop, selection, system proxy and clash mode. Each fails with
// the helper state's native text when no connection can be made, else with
// the call's status message as the helper (or the gRPC client) wrote it.
#pragma once

#include <string>

#include "core/common/result.h"
#include "desktop/src/lib/bridge.h"
#include "desktop/src/lib/helper_client.h"

namespace tamrik {

// The selector that the helper renders its gateways into.
inline constexpr std::string_view kGatewayGroupTag = "proxy";

quorlane::Result<Json> VpnConnect(HelperClient& helper);
quorlane::Result<Json> VpnMeasureLatency(HelperClient& helper);
// Refuses anything but exactly "proxy" or "tun" before the helper is asked.
quorlane::Result<Json> VpnSetMode(HelperClient& helper, const std::string& mode);
quorlane::Result<Json> VpnSetAutoConnect(HelperClient& helper, bool enabled);
quorlane::Result<Json> UninstallApp(HelperClient& helper);
// Has the helper drop the stored subscription and stop the core.
quorlane::Result<Json> ForgetSubscription(HelperClient& helper);

quorlane::Result<Json> VpnDisconnect(HelperClient& helper);
quorlane::Result<Json> VpnSelectGateway(HelperClient& helper, const std::string& tag);
quorlane::Result<Json> VpnSetSystemProxy(HelperClient& helper, bool enabled);
quorlane::Result<Json> VpnSetProxyMode(HelperClient& helper, const std::string& mode);

}  // namespace tamrik
