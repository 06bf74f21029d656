/*
 * Builds the tray menu and shows it through an indicator or, without an indicator host, a status
 * icon. NewItem creates the menu items first; NewIcon then puts them in one GtkMenu, asks
 * IndicatorHostPresent which kind of icon to use and gives that icon the menu's reference. A click
 * travels from the GTK signal to the std::function in handlers_. The signals carry bare pointers
 * to handlers_, so the platform object must stay in place for as long as its items and icons can
 * be clicked.
 */
#include "platform/desktop/tray_gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>

namespace tamrik {
namespace {

// Holds its own reference, so the widget stays allocated for SetText even after the menu has let
// go of it.
class GtkItem : public TrayMenuItem {
 public:
  explicit GtkItem(GtkWidget* item) : item_(GTK_WIDGET(g_object_ref_sink(item))) {}
  ~GtkItem() override { g_object_unref(item_); }
  quorlane::Error SetText(const std::string& text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
    return {};
  }
  GtkWidget* widget() const { return item_; }

 private:
  GtkWidget* item_;
};

// The first pixbuf only points at the caller's pixels, so the copy is what lets the icon outlive
// them. Rows are packed at four bytes a pixel: 32 pixels make a stride of 128. No image, or a size
// of zero or less, gives null; the caller owns the result.
GdkPixbuf* IconPixbuf(const TrayIconOptions& options) {
  if (!options.icon_rgba || options.icon_width <= 0 || options.icon_height <= 0) return nullptr;
  GdkPixbuf* view = gdk_pixbuf_new_from_data(options.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, options.icon_width,
                                             options.icon_height, options.icon_width * 4, nullptr, nullptr);
  if (!view) return nullptr;
  GdkPixbuf* copy = gdk_pixbuf_copy(view);
  g_object_unref(view);
  return copy;
}

// An indicator registers itself with the session's StatusNotifierWatcher.
// The library opens its bus connection and looks the watcher up in
// parallel; when the watcher's answer comes first, the indicator never
// registers (GLib logs a critical from g_dbus_proxy_new) and the icon never
// shows. So an indicator that has not registered within kRegisterWaitMs
// while a watcher is on the bus is built again, a bounded number of times.
class IndicatorIcon : public TrayIcon {
 public:
  static constexpr guint kRegisterWaitMs = 2000;
  // Counts the first build too: with checks 2000 ms apart, the fifth and last check comes about 10
  // seconds after the first build.
  static constexpr int kBuilds = 5;

  // Takes over the caller's reference to `menu`; `secondary` is borrowed and lives in that menu.
  IndicatorIcon(std::string id, std::string icon_path, GtkWidget* menu, GtkWidget* secondary, std::string title)
      : id_(std::move(id)),
        icon_path_(std::move(icon_path)),
        menu_(menu),
        secondary_(secondary),
        title_(std::move(title)) {}
  ~IndicatorIcon() override {
    // The timer's callback uses this object, so it must not fire after this point.
    if (timer_) g_source_remove(timer_);
    if (indicator_) g_object_unref(indicator_);
    g_object_unref(menu_);
  }

  // Called again by CheckRegistered with the same menu_, which this object's own reference keeps
  // alive between indicators.
  bool Build() {
    indicator_ = app_indicator_new(id_.c_str(), icon_path_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return false;
    ++builds_;
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Hosts open the menu on a click; a middle click brings the window back.
    if (secondary_) app_indicator_set_secondary_activate_target(indicator_, secondary_);
    timer_ = g_timeout_add(kRegisterWaitMs, &IndicatorIcon::CheckRegistered, this);
    return true;
  }

  // Indicators have no tooltip of their own; hosts show the title instead.
  quorlane::Error SetTooltip(const std::string& text) override {
    // Kept so that a rebuilt indicator starts with the latest text.
    title_ = text;
    if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    return {};
  }

 private:
  static gboolean CheckRegistered(gpointer data) {
    auto* self = static_cast<IndicatorIcon*>(data);
    // This source ends with this call. The id is cleared first because Build may store a new one,
    // and the destructor must not remove one that is gone.
    self->timer_ = 0;
    gboolean connected = FALSE;
    g_object_get(self->indicator_, "connected", &connected, nullptr);
    // Without a watcher there is nothing to register with; the indicator
    // registers by itself once one appears.
    if (connected || !GtkTrayPlatform::IndicatorHostPresent()) return G_SOURCE_REMOVE;
    if (self->builds_ >= kBuilds) {
      std::fprintf(stderr, "tray: the icon did not register with the tray host\n");
      return G_SOURCE_REMOVE;
    }
    // A lost lookup keeps a reference to the indicator that is never given
    // back; disposing it withdraws its bus objects all the same.
    g_object_run_dispose(G_OBJECT(self->indicator_));
    g_object_unref(self->indicator_);
    self->indicator_ = nullptr;
    if (!self->Build()) std::fprintf(stderr, "tray: cannot create the indicator again\n");
    return G_SOURCE_REMOVE;
  }

  std::string id_, icon_path_;
  GtkWidget* menu_;
  GtkWidget* secondary_;
  std::string title_;
  AppIndicator* indicator_ = nullptr;
  guint timer_ = 0;
  int builds_ = 0;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class StatusIcon : public TrayIcon {
 public:
  StatusIcon(GtkStatusIcon* icon, GtkWidget* menu) : icon_(icon), menu_(menu) {}
  ~StatusIcon() override {
    // The icon goes first, as its popup-menu handler carries a bare pointer to the menu.
    g_object_unref(icon_);
    g_object_unref(menu_);
  }
  quorlane::Error SetTooltip(const std::string& text) override {
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
    return {};
  }

 private:
  GtkStatusIcon* icon_;
  GtkWidget* menu_;
};
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// The name lookup may block for up to two seconds; a failure or timeout counts as no host.
bool GtkTrayPlatform::IndicatorHostPresent() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

quorlane::Result<std::shared_ptr<TrayMenuItem>> GtkTrayPlatform::NewItem(std::string id, std::string label) {
  GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
  if (!widget) return quorlane::Error::New("tray: cannot create the menu item " + id);
  auto item = std::make_shared<GtkItem>(widget);
  // Owned by the signal's closure and deleted with it, so each widget carries its own id.
  struct Click {
    Handlers* handlers;
    std::string id;
  };
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* click = static_cast<Click*>(data);
        if (click->handlers->on_menu) click->handlers->on_menu(click->id);
      }),
      new Click{&handlers_, id}, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
  return std::shared_ptr<TrayMenuItem>(item);
}

quorlane::Result<std::shared_ptr<TrayIcon>> GtkTrayPlatform::NewIcon(const TrayIconOptions& options) {
  GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  for (const TrayMenuEntry& entry : options.menu) {
    // An entry without an item is a separator. The cast requires items made by
    // GtkTrayPlatform::NewItem.
    GtkWidget* child = entry.item ? static_cast<GtkItem*>(entry.item.get())->widget() : gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
  }
  gtk_widget_show_all(menu);
  GdkPixbuf* pixbuf = IconPixbuf(options);

  if (IndicatorHostPresent()) {
    // The indicator host loads the image from a file.
    std::string icon_path;
    if (pixbuf && g_mkdir_with_parents(icon_dir_.c_str(), 0700) == 0) {
      icon_path = icon_dir_ + "/tray-icon.png";
      // A failed save leaves the path empty, and the indicator is still built.
      if (!gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", nullptr, nullptr)) icon_path.clear();
    }
    if (pixbuf) g_object_unref(pixbuf);
    // The first entry, unless it is a separator, is what a middle click activates.
    GtkWidget* secondary = !options.menu.empty() && options.menu.front().item
                               ? static_cast<GtkItem*>(options.menu.front().item.get())->widget()
                               : nullptr;
    auto icon =
        std::make_shared<IndicatorIcon>("tamrik-desktop-" + options.id, icon_path, menu, secondary, options.tooltip);
    // When Build fails, the local icon's destructor releases the menu.
    if (!icon->Build()) return quorlane::Error::New("tray: cannot create the indicator");
    return std::shared_ptr<TrayIcon>(icon);
  }

  std::fprintf(stderr, "tray: no indicator host on the session bus; using a status icon\n");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  if (pixbuf) g_object_unref(pixbuf);
  if (!icon) {
    // No StatusIcon has taken the menu yet, so its reference is dropped here.
    g_object_unref(menu);
    return quorlane::Error::New("tray: cannot create the status icon");
  }
  gtk_status_icon_set_tooltip_text(icon, options.tooltip.c_str());
  gtk_status_icon_set_title(icon, "Corvane");
  // Only this path reports on_icon; the indicator path connects no click of its own.
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     auto* handlers = static_cast<Handlers*>(data);
                     if (handlers->on_icon) handlers->on_icon(TrayClick::kLeftUp);
                   }),
                   &handlers_);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer menu) {
                     gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                   }),
                   menu);
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return std::shared_ptr<TrayIcon>(std::make_shared<StatusIcon>(icon, menu));
}

}  // namespace tamrik
