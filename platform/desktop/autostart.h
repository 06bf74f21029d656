// The per-user start-at-login registration that earlier versions left: the
// XDG autostart entry of the program. It is only read and removed.
#pragma once

#include <string>

#include "core/common/result.h"

namespace tamrik {

// ${XDG_CONFIG_HOME:-~/.config}/autostart/tamrik-desktop.desktop
std::string LegacyAutostartPath();

// True when the entry exists, reads as a desktop entry and is not switched
// off (Hidden=true or X-GNOME-Autostart-enabled=false). Fails when the
// entry's place cannot be examined.
quorlane::Result<bool> LegacyAutostartPresent(const std::string& path);

// Deletes the entry.
quorlane::Error RemoveLegacyAutostart(const std::string& path);

}  // namespace tamrik
