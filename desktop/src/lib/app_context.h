// Everything the shell runs with, built once at start.
#pragma once

#include <cstdint>
#include <span>

#include "desktop/src/lib/access.h"
#include "desktop/src/lib/app_config.h"
#include "desktop/src/lib/asset_store.h"

namespace tamrik {

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // referenced, not copied
  int width = 0, height = 0;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  AccessAuthority authority;
  AssetStore assets;
};

// Builds the context from the compiled-in configuration and tables and the
// given asset store.
quorlane::Result<AppContext> BuildAppContext(AssetStore assets);

}  // namespace tamrik
