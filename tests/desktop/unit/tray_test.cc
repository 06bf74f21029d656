/*
 * Runs the tray and the shell commands against in-memory fakes, so labels, tooltips and
 * application calls can be read back without a desktop. The fake platform shares the items and the
 * icon it hands out with the test, which can then see what Tray wrote or make a label fail. Texts
 * follow the process-wide UI language, so tests that change it set it back to "en". The command
 * tests send JSON messages through a Bridge that acts on the same kind of fakes.
 */
#include "desktop/src/lib/tray.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/src/lib/app_context.h"
#include "desktop/src/api/api_state.h"
#include "desktop/src/lib/commands.h"
#include "desktop/src/lib/native_texts.h"

namespace tamrik {
namespace {

struct FakeItem : TrayMenuItem {
  std::string text;
  bool fail = false;
  int sets = 0;
  quorlane::Error SetText(const std::string& t) override {
    // Counted before the failure check, so a refused attempt counts too; the text changes on
    // success alone.
    ++sets;
    if (fail) return quorlane::Error::New("label refused");
    text = t;
    // An empty Error means success and tests as false, which is why calls that must succeed stand
    // in ASSERT_FALSE.
    return {};
  }
};

struct FakeIcon : TrayIcon {
  std::string tooltip;
  quorlane::Error SetTooltip(const std::string& t) override {
    tooltip = t;
    return {};
  }
};

struct FakePlatform : TrayPlatform {
  std::map<std::string, std::shared_ptr<FakeItem>> items;
  std::shared_ptr<FakeIcon> icon;
  TrayIconOptions options;
  bool fail_icon = false;
  quorlane::Result<std::shared_ptr<TrayMenuItem>> NewItem(std::string id, std::string label) override {
    auto item = std::make_shared<FakeItem>();
    // The first label is stored directly and does not count in `sets`.
    item->text = label;
    items[id] = item;
    // The map and the caller share one object, so later label changes by Tray show up in `items`.
    return std::shared_ptr<TrayMenuItem>(item);
  }
  quorlane::Result<std::shared_ptr<TrayIcon>> NewIcon(const TrayIconOptions& s) override {
    if (fail_icon) return quorlane::Error::New("no tray here");
    options = s;
    icon = std::make_shared<FakeIcon>();
    icon->tooltip = s.tooltip;
    return std::shared_ptr<TrayIcon>(icon);
  }
  std::vector<std::string> Labels() const {
    return {items.at("show")->text, items.at("toggle")->text, items.at("quit")->text};
  }
};

// Records the calls as text in the order they come, so a test can compare the whole sequence at
// once.
struct FakeApp : AppHandle {
  std::vector<std::string> calls;
  void ShowMainWindow() override { calls.push_back("show"); }
  void RequestExit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  bool EmitAll(std::string_view event, const Json& payload) override {
    calls.push_back("emit " + std::string(event) + " " + payload.dump());
    return true;
  }
};

using Labels = std::vector<std::string>;

TEST(Tray, BuildsTheMenuAndFollowsStateAndLanguage) {
  SetUiLanguage("en");
  FakePlatform platform;
  Tray tray;
  // Four zero bytes make up the single RGBA pixel of a 1 by 1 icon.
  const std::uint8_t rgba[4] = {};
  ASSERT_FALSE(tray.Build(platform, rgba, 1, 1));
  EXPECT_EQ(platform.Labels(), (Labels{"Open Corvane", "Connect", "Quit"}));
  EXPECT_EQ(platform.icon->tooltip, "Corvane · Not connected");
  EXPECT_EQ(platform.options.id, "main");
  EXPECT_FALSE(platform.options.menu_on_left_click);
  ASSERT_EQ(platform.options.menu.size(), 5u);  // show, separator, toggle, separator, quit
  EXPECT_EQ(platform.options.menu[0].item, platform.items["show"]);
  // A separator is a menu entry whose item is null.
  EXPECT_EQ(platform.options.menu[1].item, nullptr);
  EXPECT_EQ(platform.options.menu[2].item, platform.items["toggle"]);
  EXPECT_EQ(platform.options.menu[3].item, nullptr);
  EXPECT_EQ(platform.options.menu[4].item, platform.items["quit"]);

  ASSERT_FALSE(tray.SetConnected(true));
  EXPECT_EQ(platform.Labels(), (Labels{"Open Corvane", "Disconnect", "Quit"}));
  EXPECT_EQ(platform.icon->tooltip, "Corvane · Connected");

  SetUiLanguage("zh-Hans");
  // The connection state survives a change of language: the toggle goes from "Disconnect" to its
  // Chinese counterpart, not back to "Connect".
  tray.RelabelForLanguage();
  EXPECT_EQ(platform.Labels(), (Labels{"打开 Corvane", "断开", "退出"}));
  EXPECT_EQ(platform.icon->tooltip, "Corvane · 已连接");

  ASSERT_FALSE(tray.SetConnected(false));
  EXPECT_EQ(platform.Labels(), (Labels{"打开 Corvane", "连接", "退出"}));
  EXPECT_EQ(platform.icon->tooltip, "Corvane · 未连接");
  SetUiLanguage("en");
}

TEST(Tray, ARelabelFailureStopsAtTheFailingLabel) {
  SetUiLanguage("en");
  FakePlatform platform;
  Tray tray;
  // The fake just stores the options, so null pixels and a size of 0 will do here.
  ASSERT_FALSE(tray.Build(platform, nullptr, 0, 0));
  platform.items["toggle"]->fail = true;
  SetUiLanguage("ko");
  const quorlane::Error err = tray.SetConnected(true);
  EXPECT_EQ(err.Text(), "label refused");
  // The new state is kept even though showing it failed.
  EXPECT_TRUE(tray.connected());
  // Labels are set in the order show, toggle, quit, then the tooltip. The first is already Korean
  // when the toggle refuses; the rest is not reached and nothing is rolled back.
  EXPECT_EQ(platform.Labels(), (Labels{"Corvane 열기", "Connect", "Quit"}));
  EXPECT_EQ(platform.icon->tooltip, "Corvane · Not connected");

  ::testing::internal::CaptureStderr();
  // This call gives its caller no error, so the failure is written to standard error instead.
  tray.RelabelForLanguage();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tray: relabel: label refused\n");
  SetUiLanguage("en");
}

TEST(Tray, AFailedBuildLeavesNoState) {
  FakePlatform platform;
  platform.fail_icon = true;
  Tray tray;
  EXPECT_EQ(tray.Build(platform, nullptr, 0, 0).Text(), "no tray here");
  // Without a finished build the call succeeds but does not take the new state either.
  EXPECT_FALSE(tray.SetConnected(true));  // nothing to relabel
  EXPECT_FALSE(tray.connected());
  // The items are made before the icon fails. Were they not, operator[] would insert a null
  // pointer here and the access would crash.
  EXPECT_EQ(platform.items["toggle"]->sets, 0);
}

TEST(Tray, MenuAndIconEvents) {
  // The emitted event has no data, so its payload is dumped as "null". An unknown id must cause no
  // call.
  const std::pair<std::string_view, std::vector<std::string>> menu[] = {
      {"toggle", {"emit tray-toggle-connection null"}},
      {"show", {"show"}},
      {"quit", {"exit 0"}},
      {"other", {}},
  };
  for (const auto& [id, want] : menu) {
    FakeApp app;
    Tray::OnMenuEvent(app, id);
    EXPECT_EQ(app.calls, want) << id;
  }
  FakeApp app;
  Tray::OnIconEvent(app, TrayClick::kOther);
  EXPECT_TRUE(app.calls.empty());
  Tray::OnIconEvent(app, TrayClick::kLeftUp);
  EXPECT_EQ(app.calls, std::vector<std::string>{"show"});
}

class ShellCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage("en");
    auto context = BuildAppContext(AssetStore());
    ASSERT_TRUE(context.ok());
    context_.emplace(std::move(context).value());
    // The bridge is built from the authority inside context_, so the context has to be in place
    // first.
    bridge_.emplace(context_->authority);
    RegisterShellCommands(*bridge_, services_);
    ASSERT_FALSE(tray_.Build(platform_, nullptr, 0, 0));
  }
  void TearDown() override { SetUiLanguage("en"); }

  // Works for commands that reply before Handle returns, since the reply is written to a local
  // variable. If none comes, the result stays {false, "unsettled"}.
  std::pair<bool, Json> Call(const Json& message) {
    std::pair<bool, Json> out{false, "unsettled"};
    bridge_->Handle(message.dump(), {"main", "main", "tamrik://localhost/", true},
                    std::make_shared<Reply>([&out](bool ok, const Json& v) {
                      out = {ok, v};
                    }));
    return out;
  }

  FakePlatform platform_;
  Tray tray_;
  FakeApp app_;
  HelperClient helper_;
  TrafficSample traffic_;
  ApiState remote_;
  TaskRunner tasks_;
  // Members are initialized in the order of declaration, so the objects named here must stay above
  // this line.
  CommandServices services_{tray_, app_, tasks_, helper_, traffic_, remote_};
  std::optional<AppContext> context_;
  std::optional<Bridge> bridge_;
};

TEST_F(ShellCommandsTest, SetLanguageTakesKnownCodesAndAlwaysRelabels) {
  // An unknown code is answered with success and leaves the language as it was, yet the labels are
  // written once more.
  for (const char* code : {"de", "zh-hant", "en-US", "EN", ""}) {
    const int before = platform_.items["toggle"]->sets;
    EXPECT_EQ(Call({{"cmd", "set_language"}, {"args", {{"lang", code}}}}), std::make_pair(true, Json(nullptr))) << code;
    EXPECT_EQ(UiLanguage(), "en") << code;
    EXPECT_EQ(platform_.items["toggle"]->sets, before + 1) << code;
  }
  EXPECT_EQ(Call({{"cmd", "set_language"}, {"args", {{"lang", "fa"}}}}).first, true);
  EXPECT_EQ(platform_.Labels(), (Labels{"باز کردن Corvane", "اتصال", "خروج"}));
  EXPECT_EQ(platform_.icon->tooltip, "Corvane · قطع");

  // A missing or non-string `lang` is an error, in contrast to an unknown code, and must not reach
  // the labels.
  const int before = platform_.items["toggle"]->sets;
  EXPECT_FALSE(Call({{"cmd", "set_language"}, {"args", Json::object()}}).first);
  EXPECT_FALSE(Call({{"cmd", "set_language"}, {"args", {{"lang", 1}}}}).first);
  EXPECT_EQ(platform_.items["toggle"]->sets, before);
  EXPECT_EQ(UiLanguage(), "fa");
}

TEST_F(ShellCommandsTest, TraySetStateChecksItsArgumentAndReportsRelabelFailures) {
  // The string "true" is not taken for a boolean, so neither the state nor the label may change.
  auto refused = Call({{"cmd", "tray_set_state"}, {"args", {{"connected", "true"}}}});
  EXPECT_FALSE(refused.first);
  EXPECT_FALSE(tray_.connected());
  EXPECT_EQ(platform_.items["toggle"]->text, "Connect");

  EXPECT_EQ(Call({{"cmd", "tray_set_state"}, {"args", {{"connected", true}}}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(platform_.items["toggle"]->text, "Disconnect");

  // The quit label comes after the toggle, so the toggle already reads "Connect" when the command
  // reports the failure.
  platform_.items["quit"]->fail = true;
  EXPECT_EQ(Call({{"cmd", "tray_set_state"}, {"args", {{"connected", false}}}}),
            std::make_pair(false, Json("label refused")));
  EXPECT_FALSE(tray_.connected());
  EXPECT_EQ(platform_.items["toggle"]->text, "Connect");
}

TEST_F(ShellCommandsTest, SystemLocalesListsTheSystemLanguages) {
  auto [ok, value] = Call({{"cmd", "system_locales"}});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(value.is_array());
  // Which languages come back depends on the machine, so the types alone are checked, and an empty
  // list passes.
  for (const auto& v : value) EXPECT_TRUE(v.is_string());
}

}  // namespace
}  // namespace tamrik
