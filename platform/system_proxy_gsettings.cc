// The session's GSettings as the system proxy's store (GIO).
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <cstring>

#include "platform/shared_library.h"
#include "platform/system_proxy.h"

namespace corvane::platform {

using quorlane::Error;

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// GIO is opened when the system proxy is first used: loading it and the
// GLib family at start cost every run a few milliseconds.
#define CORVANE_GIO_FUNCTIONS(X)                                                                                  \
  X(g_bus_get_sync) X(g_dbus_address_get_for_bus_sync) X(g_dbus_connection_close_sync)                            \
  X(g_dbus_connection_new_for_address_sync) X(g_dbus_connection_set_exit_on_close) X(g_error_free) X(g_free)      \
  X(g_object_unref) X(g_settings_backend_get_default) X(g_settings_get_child) X(g_settings_get_int)               \
  X(g_settings_get_string) X(g_settings_is_writable) X(g_settings_new) X(g_settings_schema_source_get_default)    \
  X(g_settings_schema_source_lookup) X(g_settings_schema_unref) X(g_settings_set_int) X(g_settings_set_string)   \
  X(g_settings_sync) X(g_type_name)

CORVANE_LIBRARY_TABLE(Gio, CORVANE_GIO_FUNCTIONS)
// The bound functions, or null with the reason in `why`.
CORVANE_LIBRARY_LOADER(Gio, LoadGio, CORVANE_GIO_FUNCTIONS, "libgio-2.0.so.0")

Error FromGError(const Gio& gio, const char* what, GError* error) {
  Error err = Error::New(std::string(what) + ": " + (error ? error->message : "unknown error"));
  if (error) gio.g_error_free(error);
  return err;
}

// A session bus that answers, asked on a connection of our own so the
// answer is today's, not a shared connection's from earlier.
Error CheckSessionBus(const Gio& gio) {
  GError* error = nullptr;
  gchar* address = gio.g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return FromGError(gio, "session bus unreachable", error);
  GDBusConnection* connection = gio.g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  gio.g_free(address);
  if (!connection) return FromGError(gio, "session bus unreachable", error);
  gio.g_dbus_connection_close_sync(connection, nullptr, nullptr);
  gio.g_object_unref(connection);
  return {};
}

// The dconf back end talks over GIO's shared session connection, which by
// default ends the whole process with SIGTERM when the bus goes away. A
// session ending must not stop the core: the shared connection is made
// here once, told not to, and held for the life of the process.
void KeepSharedSessionBus(const Gio& gio) {
  static GDBusConnection* shared = [&] {
    GDBusConnection* connection = gio.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection) gio.g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
  }();
  (void)shared;
}

class GSettingsProxyStore final : public ProxySettingsStore {
 public:
  GSettingsProxyStore(const Gio& gio, GSettings* root)
      : gio_(gio),
        root_(root),
        http_(gio.g_settings_get_child(root, "http")),
        https_(gio.g_settings_get_child(root, "https")) {}
  ~GSettingsProxyStore() override {
    gio_.g_object_unref(https_);
    gio_.g_object_unref(http_);
    gio_.g_object_unref(root_);
  }

  quorlane::Result<ProxyValue> Get(ProxyKey key) override {
    auto [settings, name] = Where(key);
    if (IsPort(key)) return ProxyValue(static_cast<int32_t>(gio_.g_settings_get_int(settings, name)));
    gchar* text = gio_.g_settings_get_string(settings, name);
    ProxyValue value(std::string(text ? text : ""));
    gio_.g_free(text);
    return value;
  }

  Error Set(ProxyKey key, const ProxyValue& value) override {
    auto [settings, name] = Where(key);
    if (!gio_.g_settings_is_writable(settings, name)) return Error::New("key is not writable");
    gboolean ok = IsPort(key) ? gio_.g_settings_set_int(settings, name, std::get<int32_t>(value))
                              : gio_.g_settings_set_string(settings, name, std::get<std::string>(value).c_str());
    if (!ok) return Error::New("value refused");
    return {};
  }

  Error Sync() override {
    gio_.g_settings_sync();
    return {};
  }

 private:
  static bool IsPort(ProxyKey key) { return key == ProxyKey::kHttpPort || key == ProxyKey::kHttpsPort; }
  std::pair<GSettings*, const char*> Where(ProxyKey key) const {
    switch (key) {
      case ProxyKey::kHttpHost:
        return {http_, "host"};
      case ProxyKey::kHttpPort:
        return {http_, "port"};
      case ProxyKey::kHttpsHost:
        return {https_, "host"};
      case ProxyKey::kHttpsPort:
        return {https_, "port"};
      case ProxyKey::kMode:
        break;
    }
    return {root_, "mode"};
  }

  const Gio& gio_;
  GSettings* root_;
  GSettings* http_;
  GSettings* https_;
};

}  // namespace

quorlane::Result<std::unique_ptr<ProxySettingsStore>> OpenSessionProxySettings() {
  std::string why;
  const Gio* loaded = LoadGio(&why);
  if (!loaded) return Error::New("GIO is not available: " + why);
  const Gio& gio = *loaded;
  if (Error err = CheckSessionBus(gio)) return err;
  KeepSharedSessionBus(gio);
  GSettingsSchemaSource* source = gio.g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? gio.g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return Error::New(std::string("GSettings schema ") + kSchema + " is not installed");
  gio.g_settings_schema_unref(schema);
  // Settings kept only in this process's memory reach no other program;
  // that is a failure, unless the environment asks for it (tests).
  GSettingsBackend* backend = gio.g_settings_backend_get_default();
  const bool memory = std::strcmp(gio.g_type_name(G_TYPE_FROM_INSTANCE(backend)), "GMemorySettingsBackend") == 0;
  gio.g_object_unref(backend);
  const char* wanted = std::getenv("GSETTINGS_BACKEND");
  if (memory && !(wanted && std::strcmp(wanted, "memory") == 0))
    return Error::New("no GSettings back end that other programs read (dconf is not installed)");
  return std::unique_ptr<ProxySettingsStore>(std::make_unique<GSettingsProxyStore>(gio, gio.g_settings_new(kSchema)));
}

}  // namespace corvane::platform
