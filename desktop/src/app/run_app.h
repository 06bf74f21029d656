// The whole start of tamrik-desktop.
#pragma once

#include <span>

#include "desktop/src/lib/asset_store.h"

namespace tamrik {

// Builds the context, takes the single-instance guard (a second start hands
// over and ends with 0), opens the window, runs the set-up and the event
// loop. Returns the exit code.
int RunApp(int argc, char** argv, std::span<const EmbeddedAsset> assets);

}  // namespace tamrik
