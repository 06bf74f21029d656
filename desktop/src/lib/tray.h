// The tray icon and its menu: open, connect or disconnect, quit. Labels
// and tooltip are native texts that follow the UI language and the
// connected flag the front end reports.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"
#include "desktop/src/lib/app_handle.h"

namespace tamrik {

inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTrayToggleEvent = "tray-toggle-connection";

class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual quorlane::Error SetText(const std::string& text) = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual quorlane::Error SetTooltip(const std::string& text) = 0;
};

// One entry of the tray menu: an item, or a separator when `item` is null.
struct TrayMenuEntry {
  std::shared_ptr<TrayMenuItem> item;
};

enum class TrayClick { kLeftUp, kOther };

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = false;
  const std::uint8_t* icon_rgba = nullptr;  // null: no image
  int icon_width = 0, icon_height = 0;
};

// The windowing system's tray, menus and icons.
class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  // `on_click` receives the item's id when the item is chosen.
  virtual quorlane::Result<std::shared_ptr<TrayMenuItem>> NewItem(std::string id, std::string label) = 0;
  virtual quorlane::Result<std::shared_ptr<TrayIcon>> NewIcon(const TrayIconOptions& options) = 0;
};

class Tray {
 public:
  // Builds the menu and the icon; a failure leaves no tray state behind.
  quorlane::Error Build(TrayPlatform& platform, const std::uint8_t* icon_rgba, int icon_width, int icon_height);

  // Stores the flag and relabels.
  quorlane::Error SetConnected(bool connected);
  // Sets the labels and the tooltip for the stored flag in the UI language.
  quorlane::Error Relabel();
  // Relabel, writing a failure to standard error.
  void RelabelForLanguage();

  // Handlers of the platform's menu and icon events.
  static void OnMenuEvent(AppHandle& app, std::string_view item_id);
  static void OnIconEvent(AppHandle& app, TrayClick click);

  bool connected() const;

 private:
  struct State {
    std::shared_ptr<TrayMenuItem> show, toggle, quit;
    bool connected = false;
  };
  mutable std::mutex mutex_;
  std::optional<State> state_;
  std::shared_ptr<TrayIcon> icon_;
};

}  // namespace tamrik
