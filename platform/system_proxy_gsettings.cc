// The session's GSettings as the system proxy's store (GIO).
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <cstring>

#include "platform/system_proxy.h"

namespace corvane::platform {

using quorlane::Error;

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

Error FromGError(const char* what, GError* error) {
  Error err = Error::New(std::string(what) + ": " + (error ? error->message : "unknown error"));
  if (error) g_error_free(error);
  return err;
}

// A session bus that answers, asked on a connection of our own so the
// answer is today's, not a shared connection's from earlier.
Error CheckSessionBus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return FromGError("session bus unreachable", error);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return FromGError("session bus unreachable", error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return {};
}

// The dconf back end talks over GIO's shared session connection, which by
// default ends the whole process with SIGTERM when the bus goes away. A
// session ending must not stop the core: the shared connection is made
// here once, told not to, and held for the life of the process.
void KeepSharedSessionBus() {
  static GDBusConnection* shared = [] {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
  }();
  (void)shared;
}

class GSettingsProxyStore final : public ProxySettingsStore {
 public:
  explicit GSettingsProxyStore(GSettings* root)
      : root_(root), http_(g_settings_get_child(root, "http")), https_(g_settings_get_child(root, "https")) {}
  ~GSettingsProxyStore() override {
    g_object_unref(https_);
    g_object_unref(http_);
    g_object_unref(root_);
  }

  quorlane::Result<ProxyValue> Get(ProxyKey key) override {
    auto [settings, name] = Where(key);
    if (IsPort(key)) return ProxyValue(static_cast<int32_t>(g_settings_get_int(settings, name)));
    gchar* text = g_settings_get_string(settings, name);
    ProxyValue value(std::string(text ? text : ""));
    g_free(text);
    return value;
  }

  Error Set(ProxyKey key, const ProxyValue& value) override {
    auto [settings, name] = Where(key);
    if (!g_settings_is_writable(settings, name)) return Error::New("key is not writable");
    gboolean ok = IsPort(key) ? g_settings_set_int(settings, name, std::get<int32_t>(value))
                              : g_settings_set_string(settings, name, std::get<std::string>(value).c_str());
    if (!ok) return Error::New("value refused");
    return {};
  }

  Error Sync() override {
    g_settings_sync();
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

  GSettings* root_;
  GSettings* http_;
  GSettings* https_;
};

}  // namespace

quorlane::Result<std::unique_ptr<ProxySettingsStore>> OpenSessionProxySettings() {
  if (Error err = CheckSessionBus()) return err;
  KeepSharedSessionBus();
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (!schema) return Error::New(std::string("GSettings schema ") + kSchema + " is not installed");
  g_settings_schema_unref(schema);
  // Settings kept only in this process's memory reach no other program;
  // that is a failure, unless the environment asks for it (tests).
  GSettingsBackend* backend = g_settings_backend_get_default();
  const bool memory = std::strcmp(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend") == 0;
  g_object_unref(backend);
  const char* wanted = std::getenv("GSETTINGS_BACKEND");
  if (memory && !(wanted && std::strcmp(wanted, "memory") == 0))
    return Error::New("no GSettings back end that other programs read (dconf is not installed)");
  return std::unique_ptr<ProxySettingsStore>(std::make_unique<GSettingsProxyStore>(g_settings_new(kSchema)));
}

}  // namespace corvane::platform
