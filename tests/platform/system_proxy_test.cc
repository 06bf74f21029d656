// The system proxy: what Enable and Disable write and put back, over a
// store that can refuse a key, and the session's GSettings for real, read
// back by the gsettings tool, under a session bus of the test's own.
#include "platform/system_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/support/private_bus.h"

namespace corvane::platform {
namespace {

using quorlane::Error;

// Settings in memory; Set of a key in `refuse` fails, and so do the first
// `failing_syncs` Syncs.
struct FakeStore {
  std::map<ProxyKey, ProxyValue> values = {{ProxyKey::kHttpHost, std::string("corp-proxy")},
                                           {ProxyKey::kHttpPort, int32_t{3128}},
                                           {ProxyKey::kHttpsHost, std::string("")},
                                           {ProxyKey::kHttpsPort, int32_t{0}},
                                           {ProxyKey::kMode, std::string("none")}};
  std::optional<ProxyKey> refuse;
  int syncs = 0;
  int failing_syncs = 0;
};

class FakeStoreView final : public ProxySettingsStore {
 public:
  explicit FakeStoreView(FakeStore* store) : store_(store) {}
  quorlane::Result<ProxyValue> Get(ProxyKey key) override { return store_->values.at(key); }
  Error Set(ProxyKey key, const ProxyValue& value) override {
    if (store_->refuse == key) return Error::New("key is not writable");
    store_->values[key] = value;
    return {};
  }
  Error Sync() override {
    if (++store_->syncs <= store_->failing_syncs) return Error::New("settings not saved");
    return {};
  }

 private:
  FakeStore* store_;
};

SystemProxy::StoreFactory Over(FakeStore& store) {
  return [&store]() -> quorlane::Result<std::unique_ptr<ProxySettingsStore>> {
    return std::unique_ptr<ProxySettingsStore>(std::make_unique<FakeStoreView>(&store));
  };
}

TEST(SystemProxyTest, EnablePointsAtThePortAndDisablePutsBackWhatWasThere) {
  FakeStore store;
  const auto before = store.values;
  SystemProxy proxy("127.0.0.1", 2080, true, Over(store));
  ASSERT_FALSE(proxy.Enable());
  EXPECT_TRUE(proxy.IsEnabled());
  EXPECT_EQ(store.values, (std::map<ProxyKey, ProxyValue>{{ProxyKey::kHttpHost, std::string("127.0.0.1")},
                                                          {ProxyKey::kHttpPort, int32_t{2080}},
                                                          {ProxyKey::kHttpsHost, std::string("127.0.0.1")},
                                                          {ProxyKey::kHttpsPort, int32_t{2080}},
                                                          {ProxyKey::kMode, std::string("manual")}}));
  // A second Enable keeps the settings of before the first for Disable.
  ASSERT_FALSE(proxy.Enable());
  ASSERT_FALSE(proxy.Disable());
  EXPECT_FALSE(proxy.IsEnabled());
  EXPECT_EQ(store.values, before);
  // Put back once: a later change of the user's stays.
  store.values[ProxyKey::kMode] = std::string("auto");
  ASSERT_FALSE(proxy.Disable());
  EXPECT_EQ(std::get<std::string>(store.values[ProxyKey::kMode]), "auto");
}

TEST(SystemProxyTest, FailedEnablePutsBackWhatItChanged) {
  struct Case {
    std::optional<ProxyKey> refused;
    int failing_syncs;  // the enable's Sync is the first, the put-back's the second
    std::string error;
  } cases[] = {
      {ProxyKey::kHttpHost, 0, "write org.gnome.system.proxy.http host: key is not writable"},
      {ProxyKey::kHttpsPort, 0, "write org.gnome.system.proxy.https port: key is not writable"},
      {ProxyKey::kMode, 0, "write org.gnome.system.proxy mode: key is not writable"},
      {std::nullopt, 1, "settings not saved"},
      // The put-back is not saved either: the caller learns that too.
      {std::nullopt, 2, "(settings not saved | settings not saved)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeStore store;
    const auto before = store.values;
    store.refuse = c.refused;
    store.failing_syncs = c.failing_syncs;
    SystemProxy proxy("::1", 2080, false, Over(store));
    EXPECT_EQ(proxy.Enable().Text(), c.error);
    EXPECT_FALSE(proxy.IsEnabled());
    EXPECT_EQ(store.values, before);
  }
}

TEST(SystemProxyTest, DisableWithoutEnableWritesNothing) {
  FakeStore store;
  store.values[ProxyKey::kMode] = std::string("manual");
  const auto before = store.values;
  SystemProxy proxy("127.0.0.1", 2080, false, Over(store));
  ASSERT_FALSE(proxy.Disable());
  EXPECT_EQ(store.values, before);
  EXPECT_EQ(store.syncs, 0);
}

// The session's settings through GSettings and dconf over a session bus
// of the test's own; gsettings, another program, reads them back.
class SessionProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml", R_OK) != 0 ||
        ::access("/usr/bin/gsettings", X_OK) != 0)
      GTEST_SKIP() << "needs gsettings-desktop-schemas and gsettings";
    dir_ = std::filesystem::temp_directory_path() / ("corvane-proxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    // Set before GLib first reads them, and inherited by the bus and the
    // dconf service it starts.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    bus_ = std::make_unique<testutil::PrivateBus>();
    ASSERT_FALSE(bus_->Address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
  }
  void TearDown() override {
    bus_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  static std::string Read(const std::string& schema, const std::string& key) {
    auto out = quorlane::clashapi::testing::RunPeer({"gsettings", "get", schema, key}, std::chrono::seconds(10));
    return out.exit_code == 0 ? out.out : "exit " + std::to_string(out.exit_code);
  }
  static bool Write(const std::string& schema, const std::string& key, const std::string& value) {
    return quorlane::clashapi::testing::RunPeer({"gsettings", "set", schema, key, value}, std::chrono::seconds(10))
               .exit_code == 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<testutil::PrivateBus> bus_;
};

TEST_F(SessionProxyTest, EnableAndDisableSeenByOtherPrograms) {
  ASSERT_TRUE(Write("org.gnome.system.proxy", "mode", "'none'"));
  ASSERT_TRUE(Write("org.gnome.system.proxy.http", "host", "'corp-proxy'"));
  SystemProxy proxy("127.0.0.1", 2080, true);
  ASSERT_FALSE(proxy.Enable());
  EXPECT_EQ(Read("org.gnome.system.proxy", "mode"), "'manual'\n");
  EXPECT_EQ(Read("org.gnome.system.proxy.http", "host"), "'127.0.0.1'\n");
  EXPECT_EQ(Read("org.gnome.system.proxy.http", "port"), "2080\n");
  EXPECT_EQ(Read("org.gnome.system.proxy.https", "host"), "'127.0.0.1'\n");
  EXPECT_EQ(Read("org.gnome.system.proxy.https", "port"), "2080\n");
  ASSERT_FALSE(proxy.Disable());
  EXPECT_EQ(Read("org.gnome.system.proxy", "mode"), "'none'\n");
  EXPECT_EQ(Read("org.gnome.system.proxy.http", "host"), "'corp-proxy'\n");
  EXPECT_EQ(Read("org.gnome.system.proxy.http", "port"), "8080\n");
}

TEST(SessionProxyWithoutBus, EnableFailsWithTheReason) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus", 1);
  SystemProxy proxy("127.0.0.1", 2080, false);
  Error err = proxy.Enable();
  EXPECT_TRUE(err.Text().starts_with("session bus unreachable: ")) << err.Text();
  EXPECT_FALSE(proxy.IsEnabled());
  EXPECT_FALSE(proxy.Disable());
}

}  // namespace
}  // namespace corvane::platform
