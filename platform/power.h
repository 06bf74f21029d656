// The suspend-and-resume listener: logind's PrepareForSleep signal on the
// system bus, read on an I/O thread of the core. The signal with true
// (the machine is about to sleep) is a suspend, with false (it woke) an
// automatic resume. Only signals sent by the owner of logind's bus name
// are taken.
#pragma once

#include <memory>

#include "core/common/result.h"
#include "core/route/platform_monitors.h"

namespace corvane::platform {

// Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the
// system's); fails when there is none. Start subscribes to the signal.
quorlane::Result<std::shared_ptr<quorlane::route::PowerListener>> NewPowerListener(
    quorlane::network::Executor executor, quorlane::route::PowerListener::Callback callback);

// Makes the network manager use NewPowerListener.
void InstallPowerListener();

}  // namespace corvane::platform
