/*
 * Checks the access list that decides which commands a page may call, and the application context
 * that carries it. The fixture builds a context for each of its tests, which then read the
 * authority as resolved tables and manifests, or ask Check to judge a command together with its
 * call source. The opener's scope is tried separately through UrlInScope, because it judges an
 * address rather than a command. The remaining tests need no fixture: they resolve an altered
 * capability, inspect the values in a built context and parse version strings.
 */
#include "desktop/src/lib/access.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/app_context.h"

namespace tamrik {
namespace {

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = BuildAppContext(AssetStore());
    // A fatal failure during set-up makes the test framework skip the test body, so the tests can
    // use context_ without checking it again.
    ASSERT_TRUE(context.ok()) << context.error().Text();
    context_.emplace(std::move(context).value());
  }
  const AccessAuthority& authority() const { return context_->authority; }
  // Empty until SetUp fills it, so authority() may only be called after that. The reference it
  // returns points into this object and ends with the fixture.
  std::optional<AppContext> context_;
};

// One name fills both label fields, so a case needs only a single word. The closing flag, true
// here and false in Remote, tells a local page from a remote one.
CallSource Local(std::string window) { return {window, window, "tamrik://localhost/index.html", true}; }
CallSource Remote(std::string window) { return {window, window, "https://support.example/chat", false}; }

TEST_F(AccessTest, TheCapabilityResolvesToTheGrantedCommands) {
  const AccessTable& table = authority().table();
  std::map<std::string, std::vector<std::string>> by_plugin;
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const size_t bar = key.find('|');
    // The prefix "plugin:" is 7 characters long. For "plugin:app|version" the bar is at 10, so
    // substr(7, 3) gives "app" and the rest after the bar is "version".
    by_plugin[key.substr(7, bar - 7)].push_back(key.substr(bar + 1));
    // This must stop the test on failure, because the lines after it read grants[0] and an empty
    // list has no such element.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].origin.local) << key;
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webview_patterns.empty()) << key;
    EXPECT_FALSE(grants[0].scope.has_value()) << key;
  }
  EXPECT_EQ(table.allowed.size(), 97u);
  const std::map<std::string, size_t> want = {{"app", 8},     {"event", 4},  {"image", 5},     {"menu", 22},
                                              {"opener", 2},  {"path", 8},   {"resources", 1}, {"tray", 12},
                                              {"webview", 4}, {"window", 31}};
  // Indexing by_plugin adds an empty list for a plugin without keys, so a missing plugin shows up
  // as a count of 0. The size comparison afterwards catches the opposite case, a plugin in the
  // table that want does not list. The counts in want add up to the 97 keys expected above.
  for (const auto& [plugin, count] : want) EXPECT_EQ(by_plugin[plugin].size(), count) << plugin;
  EXPECT_EQ(by_plugin.size(), want.size());
  // The comparison respects order, so it also relies on the table yielding open_url before
  // reveal_item_in_dir.
  EXPECT_EQ(by_plugin["opener"], (std::vector<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_FALSE(table.own_command_manifest);

  ASSERT_EQ(table.global_scopes.size(), 1u);
  const GrantScope& opener = table.global_scopes.at("opener");
  std::vector<std::string> patterns;
  for (const ScopeValue& v : opener.allow) patterns.push_back(v.at("url"));
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST_F(AccessTest, ManifestsFollowTheNamingRule) {
  size_t permissions = 0;
  for (const auto& [key, manifest] : authority().manifests()) {
    EXPECT_EQ(manifest.default_set.identifier, "default") << key;
    for (const auto& [id, permission] : manifest.permissions) {
      ++permissions;
      EXPECT_EQ(id, permission.identifier);
      // This permission is left out of the naming rule, so it is skipped before the check for
      // exactly one command.
      if (id == "allow-default-urls") continue;
      // With exactly one command over both lists, an empty allowed list means that
      // commands_denied[0] exists, which the next statement depends on.
      ASSERT_EQ(permission.commands_allowed.size() + permission.commands_denied.size(), 1u) << id;
      std::string command =
          permission.commands_allowed.empty() ? permission.commands_denied[0] : permission.commands_allowed[0];
      std::replace(command.begin(), command.end(), '_', '-');
      // Commands use underscores and identifiers use hyphens: an allowed set_focus must be found
      // under "allow-set-focus", a denied one under "deny-set-focus".
      EXPECT_EQ(id, (permission.commands_allowed.empty() ? "deny-" : "allow-") + command);
    }
  }
  EXPECT_EQ(authority().manifests().size(), 13u);
  // Without this, manifests that hold no permissions would pass the loop unnoticed.
  EXPECT_GT(permissions, 0u);
}

TEST_F(AccessTest, ChecksCallsByKeyWindowAndOrigin) {
  using K = AccessDecision::Kind;
  struct Case {
    std::string command;
    CallSource source;
    K want;
  };
  // Keys must match exactly: another letter case or a trailing space is enough for a refusal. The
  // label "mainx" shows that the window pattern "main" does not work as a prefix.
  const Case cases[] = {
      {"plugin:window|show", Local("main"), K::kPluginCommand},
      {"plugin:window|set_focus", Local("main"), K::kPluginCommand},
      {"plugin:window|start_dragging", Local("main"), K::kPluginCommand},
      {"plugin:window|internal_toggle_maximize", Local("main"), K::kPluginCommand},
      {"plugin:app|version", Local("main"), K::kPluginCommand},
      {"plugin:event|listen", Local("main"), K::kPluginCommand},
      {"plugin:opener|open_url", Local("main"), K::kPluginCommand},
      {"plugin:window|hide", Local("main"), K::kRefused},
      {"plugin:window|close", Local("main"), K::kRefused},
      {"plugin:window|minimize", Local("main"), K::kRefused},
      {"plugin:window|set_size", Local("main"), K::kRefused},
      {"plugin:webview|create_webview_window", Local("main"), K::kRefused},
      {"plugin:opener|open_path", Local("main"), K::kRefused},
      {"plugin:updater|check", Local("main"), K::kRefused},
      {"plugin:updater|download_and_install", Local("main"), K::kRefused},
      {"plugin:autostart|enable", Local("main"), K::kRefused},
      {"plugin:autostart|is_enabled", Local("main"), K::kRefused},
      {"plugin:window|SHOW", Local("main"), K::kRefused},
      {"plugin:Window|show", Local("main"), K::kRefused},
      {"plugin:window|show ", Local("main"), K::kRefused},
      {"plugin:nothing|at_all", Local("main"), K::kRefused},
      // Other windows get no shell command, but keep the program's own.
      {"plugin:window|show", Local("support"), K::kRefused},
      {"plugin:app|version", Local("mainx"), K::kRefused},
      {"tray_set_state", Local("support"), K::kOwnCommand},
      {"set_language", Local("main"), K::kOwnCommand},
      // A remote page gets nothing, even in "main".
      {"plugin:app|version", Remote("main"), K::kRefused},
      {"plugin:window|show", Remote("main"), K::kRefused},
      {"set_language", Remote("main"), K::kRefused},
      {"vpn_get_status", Remote("support"), K::kRefused},
  };
  for (const Case& c : cases) {
    const AccessDecision d = authority().Check(c.command, c.source);
    EXPECT_EQ(d.kind, c.want) << c.command << " from " << c.source.window_label << " " << c.source.page_url;
    if (c.want == K::kRefused) {
      // The refusal repeats the command just as it was sent, including the trailing space in
      // "plugin:window|show ".
      EXPECT_EQ(d.refusal, c.command + " not allowed by the access list");
    }
  }
}

TEST_F(AccessTest, OpenerScopeAdmitsOnlyWebMailAndPhoneAddresses) {
  const GrantScope* scope = authority().GlobalScope("opener");
  ASSERT_NE(scope, nullptr);
  const std::pair<std::string_view, bool> cases[] = {
      {"https://corvane.example/help?q=1#x", true},
      {"http://127.0.0.1:8080/", true},
      {"mailto:support@corvane.example", true},
      {"tel:+15550100", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/", false},
      {"HTTPS://example.org/", false},
      {" https://example.org/", false},
      {"tamrik://localhost/", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(UrlInScope(*scope, url), want) << url;
  // A plugin without a global scope gives a null pointer, so callers must test the result before
  // using it.
  EXPECT_EQ(authority().GlobalScope("window"), nullptr);
}

TEST(Capability, UnknownReferencesFailTheResolution) {
  const auto manifests = BuiltinManifests();
  for (const char* bad : {"core:window:allow-fly", "nothing:default", "default"}) {
    // Each round starts from a new capability, so the bad references are tried one at a time and
    // do not add up.
    Capability capability = MainCapability();
    capability.permissions.push_back(bad);
    EXPECT_FALSE(ResolveCapability(manifests, capability).ok()) << bad;
  }
}

TEST(AppContext, CarriesConfigurationPackageAndIcon) {
  auto context = BuildAppContext(AssetStore());
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->package.name, "Corvane");
  EXPECT_EQ(context->package.crate_name, "tamrik-desktop");
  EXPECT_EQ(context->package.version.major, 1);
  EXPECT_EQ(context->package.version.minor, 1);
  EXPECT_EQ(context->package.version.patch, 3);
  // An RGBA pixel takes 4 bytes, so 4096 bytes at a width of 32 make 32 rows: 32 * 32 * 4 = 4096.
  EXPECT_EQ(context->default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(context->default_window_icon.width, 32);
  EXPECT_EQ(context->config.identifier.size(), 14u);
  ASSERT_EQ(context->config.windows.size(), 1u);
  const WindowConfig& main = context->config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Corvane");
  // Together with the minimum and maximum below, this fixes the width at 390. The height can
  // change from 560 upwards, since no maximum is set for it.
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(390, 760));
  EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(390, 560));
  EXPECT_EQ(main.max_width, 390);
  EXPECT_FALSE(main.max_height.has_value());
  EXPECT_FALSE(main.maximizable);
  ASSERT_EQ(context->config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context->config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context->config.updater.endpoints[0].ends_with("/updates/windows/latest.json"));
  EXPECT_FALSE(context->config.csp.has_value());
}

TEST(SemanticVersion, Parses) {
  EXPECT_TRUE(ParseSemanticVersion("1.1.3").has_value());
  EXPECT_EQ(ParseSemanticVersion("2.0.0-rc.1")->pre, "rc.1");
  // All three numbers are required, without a leading zero, a "v" in front or a fourth part. A
  // hyphen must be followed by some pre-release text.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3.4", "v1.2.3"}) {
    EXPECT_FALSE(ParseSemanticVersion(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tamrik
