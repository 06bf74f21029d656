/*
 * Builds the tray icon with its menu and keeps their texts in step with the connected flag and the
 * UI language. Text changes after the build go through Relabel, which reads the stored flag and
 * localizes everything afresh. Events run the other way: the static handlers pass clicks to the
 * app handle and touch no tray state. Choosing the toggle item therefore only emits an event, and
 * its label changes once SetConnected is called.
 */
#include "desktop/src/lib/tray.h"

#include <cstdio>

#include "desktop/src/lib/native_texts.h"

namespace tamrik {

quorlane::Error Tray::Build(TrayPlatform& platform, const std::uint8_t* icon_rgba, int icon_width, int icon_height) {
  QL_ASSIGN_OR_RETURN(auto show, platform.NewItem("show", Localize("native.tray.open")));
  QL_ASSIGN_OR_RETURN(auto toggle, platform.NewItem("toggle", Localize("native.tray.connect")));
  QL_ASSIGN_OR_RETURN(auto quit, platform.NewItem("quit", Localize("native.tray.quit")));
  TrayIconOptions options;
  options.id = std::string(kTrayIconId);
  options.tooltip = Localize("native.tray.tip_disconnected");
  options.menu = {{show}, {nullptr}, {toggle}, {nullptr}, {quit}};
  options.icon_rgba = icon_rgba;
  options.icon_width = icon_width;
  options.icon_height = icon_height;
  QL_ASSIGN_OR_RETURN(auto icon, platform.NewIcon(options));
  // Reached only when every platform call has succeeded, so the items and the icon are stored
  // together or not at all.
  std::lock_guard lock(mutex_);
  state_ = State{show, toggle, quit, false};
  icon_ = icon;
  return {};
}

bool Tray::connected() const {
  std::lock_guard lock(mutex_);
  return state_ && state_->connected;
}

quorlane::Error Tray::SetConnected(bool connected) {
  {
    // The lock ends with this block because Relabel takes the same mutex, which is not recursive.
    // Before Build there is nowhere to keep the flag: it is dropped, and Relabel succeeds with
    // nothing to do.
    std::lock_guard lock(mutex_);
    if (state_) state_->connected = connected;
  }
  return Relabel();
}

quorlane::Error Tray::Relabel() {
  std::string_view tooltip_key = "native.tray.tip_disconnected";
  std::shared_ptr<TrayIcon> icon;
  {
    std::lock_guard lock(mutex_);
    if (state_) {
      const bool connected = state_->connected;
      const std::pair<TrayMenuItem*, std::string_view> labels[] = {
          {state_->show.get(), "native.tray.open"},
          {state_->toggle.get(), connected ? "native.tray.disconnect" : "native.tray.connect"},
          {state_->quit.get(), "native.tray.quit"},
      };
      for (const auto& [item, key] : labels) {
        // The first failure ends the relabelling, leaving later items and the tooltip with their
        // previous text.
        if (quorlane::Error err = item->SetText(Localize(key))) return err;
      }
      if (connected) tooltip_key = "native.tray.tip_connected";
    }
    // The shared pointer is copied so that the icon stays alive while its tooltip is set outside
    // the lock.
    icon = icon_;
  }
  if (!icon) return {};
  return icon->SetTooltip(Localize(tooltip_key));
}

void Tray::RelabelForLanguage() {
  if (quorlane::Error err = Relabel()) {
    std::fprintf(stderr, "tray: relabel: %s\n", err.Text().c_str());
  }
}

void Tray::OnMenuEvent(AppHandle& app, std::string_view item_id) {
  if (item_id == "toggle") {
    app.EmitAll(kTrayToggleEvent, Json(nullptr));
  } else if (item_id == "show") {
    app.ShowMainWindow();
  } else if (item_id == "quit") {
    app.RequestExit(0);
  }
}

void Tray::OnIconEvent(AppHandle& app, TrayClick click) {
  if (click == TrayClick::kLeftUp) app.ShowMainWindow();
}

}  // namespace tamrik
