// The Wi-Fi monitor on nl80211 (generic netlink through libnl-genl-3): the
// SSID and BSSID of the network the first associated wireless interface is
// on, read again after each connect or disconnect event of the kernel's
// "mlme" group, which an I/O thread of the core reads without polling.
#pragma once

#include <memory>

#include "core/common/result.h"
#include "core/route/platform_monitors.h"

namespace corvane::platform {

// Fails with "no wireless interfaces found" when the kernel has no
// wireless device (or no nl80211 at all).
quorlane::Result<std::shared_ptr<quorlane::route::WIFIMonitor>> NewWIFIMonitor(
    quorlane::network::Executor executor, quorlane::route::WIFIMonitor::Callback callback);

// Makes the network manager use NewWIFIMonitor.
void InstallWIFIMonitor();

}  // namespace corvane::platform
