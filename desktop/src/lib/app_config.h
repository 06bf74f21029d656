// The compiled-in description of tamrik-desktop: identity, its one window,
// the updater's settings and the page's security settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tamrik {

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string page;  // the embedded file the window opens
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;  // none: no limit
  bool center = true;
  bool resizable = true;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool dark_theme = true;
  bool visible = true;
  bool focus = true;
  bool shadow = true;
  bool drag_and_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool javascript = true;
  bool autofill = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string windows_install_mode;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  UpdaterConfig updater;
  std::optional<std::string> csp;  // none: served files carry no policy
  bool freeze_prototype = false;
  bool global_script_object = false;
  std::string dev_url;
  std::string frontend_dist;
};

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release, without the "-"
};

struct PackageInfo {
  std::string name;  // product name
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

// The application's own URI scheme and host: its pages are served from
// "tamrik://localhost/".
inline constexpr const char* kAppScheme = "tamrik";
inline constexpr const char* kAppHost = "localhost";

// Builds the configuration from the compiled-in constants and build settings.
AppConfig BuildAppConfig();

// Parses "1.2.3" or "1.2.3-rc.1"; nothing when malformed.
std::optional<SemanticVersion> ParseSemanticVersion(const std::string& text);

}  // namespace tamrik
