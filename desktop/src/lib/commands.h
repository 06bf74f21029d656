// The program's own commands that the shell answers on the UI thread.
#pragma once

#include "desktop/src/lib/bridge.h"
#include "desktop/src/lib/tray.h"

namespace tamrik {

// Adds set_language, system_locales and tray_set_state to `bridge`.
void RegisterShellCommands(Bridge& bridge, Tray& tray);

}  // namespace tamrik
