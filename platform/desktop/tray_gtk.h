// The tray on Linux desktops: a StatusNotifierItem through
// libayatana-appindicator when the session has an indicator host, else an
// XEmbed status icon. The menu is one GtkMenu in both cases.
#pragma once

#include <functional>
#include <string>

#include "desktop/src/lib/tray.h"

namespace tamrik {

class GtkTrayPlatform : public TrayPlatform {
 public:
  struct Handlers {
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(TrayClick)> on_icon;
  };
  // `icon_dir` is where the icon image is written for the indicator host.
  GtkTrayPlatform(Handlers handlers, std::string icon_dir)
      : handlers_(std::move(handlers)), icon_dir_(std::move(icon_dir)) {}

  quorlane::Result<std::shared_ptr<TrayMenuItem>> NewItem(std::string id, std::string label) override;
  quorlane::Result<std::shared_ptr<TrayIcon>> NewIcon(const TrayIconOptions& options) override;

  // True when a StatusNotifierWatcher owns its name on the session bus.
  static bool IndicatorHostPresent();

 private:
  Handlers handlers_;
  std::string icon_dir_;
};

}  // namespace tamrik
