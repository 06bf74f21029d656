// The shell's window in a real web view, under a display: the page's calls
// through the bridge, events to the page, navigation and window limits.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "desktop/src/app/shell.h"
#include "desktop/src/lib/native_texts.h"
#include "platform/desktop/os_locales.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>test page</title></head><body style="background:#123456">test</body></html>)";

std::vector<std::uint8_t> Compress(const std::string& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tamrik-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    page_ = Compress(kPage);
    assets_.push_back({"/index.html", page_.data(), page_.size()});
    auto context = BuildAppContext(AssetStore(assets_));
    ASSERT_TRUE(context.ok());
    shell_ = std::make_unique<Shell>(std::move(context).value(), (dir_ / "data").string(), (dir_ / "cache").string());
    shell_->CreateWindows();
    main_ = shell_->FindWindow("main");
    ASSERT_NE(main_, nullptr);
    Watch(main_);
    ASSERT_FALSE(shell_->Setup());
    ASSERT_TRUE(WaitLoaded(main_));
  }

  void TearDown() override {
    shell_.reset();
    fs::remove_all(dir_);
    ASSERT_FALSE(web_process_died_) << "a web process terminated";
  }

  void Watch(WebWindow* window) {
    g_signal_connect(window->web_view(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                       *static_cast<bool*>(p) = true;
                     }),
                     &web_process_died_);
  }

  // Runs the main loop until `done`, at most `ms`; fails early when a web
  // process died, as the window would stay blank.
  template <typename F>
  bool RunUntil(F done, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (web_process_died_ || std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return true;
  }

  void Pump(int ms) {
    RunUntil([] { return false; }, ms);
  }

  bool WaitLoaded(WebWindow* window) {
    return RunUntil([&] { return !webkit_web_view_is_loading(window->web_view()) && !window->Uri().empty(); });
  }

  // Runs an async function body in the page; its result as JSON text.
  std::string Js(WebWindow* window, const std::string& body) {
    struct Out {
      bool done = false;
      std::string json;
    } out;
    webkit_web_view_call_async_javascript_function(
        window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            gchar* json = jsc_value_to_json(value, 0);
            o->json = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          } else {
            o->json = std::string("script error: ") + error->message;
            g_error_free(error);
          }
          o->done = true;
        },
        &out);
    if (!RunUntil([&] { return out.done; })) return "timed out";
    return out.json;
  }

  fs::path dir_;
  std::vector<std::uint8_t> page_;
  std::vector<EmbeddedAsset> assets_;
  std::unique_ptr<Shell> shell_;
  WebWindow* main_ = nullptr;
  bool web_process_died_ = false;
};

TEST_F(WindowTest, PageCallsAreCheckedAndEverySettles) {
  SetUiLanguage("en");
  Json locales = Json::array();
  for (const std::string& name : OsLocales()) locales.push_back(name);
  struct Case {
    std::string command;
    Json args;
    Json want;  // {"ok": ..., "value"/"error": ...}
  };
  auto ok = [](Json v) { return Json{{"ok", true}, {"value", v}}; };
  auto err = [](std::string e) { return Json{{"ok", false}, {"error", e}}; };
  const std::vector<Case> cases = {
      {"plugin:app|version", Json::object(), ok("1.1.3")},
      {"plugin:app|name", Json::object(), ok("Corvane")},
      {"plugin:window|is_visible", Json::object(), ok(true)},
      {"plugin:window|show", Json::object(), ok(nullptr)},
      {"plugin:window|hide", Json::object(), err("plugin:window|hide not allowed by the access list")},
      {"plugin:window|close", Json::object(), err("plugin:window|close not allowed by the access list")},
      {"plugin:updater|check", Json::object(), err("plugin:updater|check not allowed by the access list")},
      {"plugin:autostart|enable", Json::object(), err("plugin:autostart|enable not allowed by the access list")},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, err("Not allowed to open url file:///etc/passwd")},
      {"plugin:image|new", Json::object(), err("Command plugin:image|new not found")},
      {"no_such_command", Json::object(), err("Command no_such_command not found")},
      {"Set_language", {{"lang", "ja"}}, err("Command Set_language not found")},
      {"tray_set_state",
       {{"connected", "true"}},
       err("invalid args `connected` for command `tray_set_state`: invalid type: string "
           "\"true\", expected a boolean")},
      {"tray_set_state", {{"connected", true}}, ok(nullptr)},
      {"set_language", {{"lang", "ja"}}, ok(nullptr)},
      {"system_locales", Json::object(), ok(locales)},
  };
  Json calls = Json::array();
  for (const Case& c : cases) calls.push_back(Json::array({c.command, c.args}));
  const std::string got = Js(main_, "const calls = " + calls.dump() + R"(;
    const settled = await Promise.allSettled(
        calls.map(([cmd, args]) => window.__TAMRIK__.invoke(cmd, args)));
    return settled.map((r) => r.status === 'fulfilled'
        ? { ok: true, value: r.value === undefined ? 'undefined' : r.value }
        : { ok: false, error: r.reason });)");
  // Plain JSON: objects compare without regard to key order.
  const nlohmann::json results = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(results.is_array()) << got;
  ASSERT_EQ(results.size(), cases.size()) << got;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i], nlohmann::json::parse(cases[i].want.dump()))
        << cases[i].command << " " << cases[i].args.dump();
  }
  EXPECT_TRUE(shell_->tray().connected());
  EXPECT_EQ(UiLanguage(), "ja");
  SetUiLanguage("en");
}

TEST_F(WindowTest, TrayToggleReachesThePageUntilItUnlistens) {
  ASSERT_EQ(Js(main_, R"(window.got = [];
    window.stop = await window.__TAMRIK__.listen('tray-toggle-connection',
                                                 (e) => window.got.push(e));
    return 'listening';)"),
            "\"listening\"");
  Tray::OnMenuEvent(*shell_, "toggle");
  std::string got;
  ASSERT_TRUE(RunUntil([&] { return (got = Js(main_, "return window.got;")) != "[]"; }));
  const Json events = Json::parse(got);
  ASSERT_EQ(events.size(), 1u) << got;
  EXPECT_EQ(events[0]["event"], "tray-toggle-connection");
  EXPECT_TRUE(events[0]["payload"].is_null());
  EXPECT_FALSE(shell_->tray().connected());  // the toggle changes no state by itself

  ASSERT_EQ(Js(main_, "await window.stop(); return 'stopped';"), "\"stopped\"");
  Tray::OnMenuEvent(*shell_, "toggle");
  Pump(300);
  EXPECT_EQ(Js(main_, "return window.got.length;"), "1");
}

TEST_F(WindowTest, ThePageStaysOnItsOriginAndOpensNoWindows) {
  const std::string start = main_->Uri();
  ASSERT_TRUE(IsAppUri(start)) << start;
  testing::internal::CaptureStderr();
  Js(main_, "location.href = 'http://127.0.0.1:8123/elsewhere'; return 0;");
  Pump(500);
  EXPECT_EQ(main_->Uri(), start);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "window main: blocked navigation to http://127.0.0.1:8123/elsewhere\n");
  EXPECT_EQ(Js(main_, "return window.open('tamrik://localhost/other') === null;"), "true");
  EXPECT_EQ(Js(main_, "return typeof window.__TAMRIK__.invoke;"), "\"function\"");

  // A page of the own origin may be visited; it gets the bridge again.
  Js(main_, "location.href = 'tamrik://localhost/route'; return 0;");
  ASSERT_TRUE(RunUntil([&] { return main_->Uri() == "tamrik://localhost/route"; }));
  ASSERT_TRUE(WaitLoaded(main_));
  EXPECT_EQ(Js(main_, "return await window.__TAMRIK__.invoke('plugin:app|version');"), "\"1.1.3\"");
}

TEST_F(WindowTest, AWindowWithoutTheBridgeCannotReachTheShell) {
  WindowConfig config = shell_->context().config.windows[0];
  config.label = "support";
  WebContext context(shell_->context().assets, (dir_ / "data2").string(), (dir_ / "cache2").string());
  WebWindow support(context, config, nullptr, 0, nullptr);
  Watch(&support);
  support.Load(Shell::PageUri("index.html"));
  ASSERT_TRUE(WaitLoaded(&support));
  EXPECT_EQ(Js(&support, "return typeof window.__TAMRIK__;"), "\"undefined\"");
  EXPECT_EQ(Js(&support, "return typeof (window.webkit && window.webkit.messageHandlers.tamrik);"), "\"undefined\"");
}

TEST_F(WindowTest, SizeLimitsAndCloseHides) {
  GtkWindow* window = main_->gtk_window();
  int w = 0, h = 0;
  ASSERT_TRUE(RunUntil([&] {
    gtk_window_get_size(window, &w, &h);
    return gtk_widget_get_mapped(GTK_WIDGET(window)) && w == 390 && h == 760;
  })) << w
      << "x" << h;

  const std::pair<std::pair<int, int>, std::pair<int, int>> resizes[] = {
      {{600, 400}, {390, 560}},  // too wide and too short: clamped
      {{200, 1000}, {390, 1000}},
      {{390, 700}, {390, 700}},
  };
  for (const auto& [ask, want] : resizes) {
    gtk_window_resize(window, ask.first, ask.second);
    EXPECT_TRUE(RunUntil(
        [&] {
          gtk_window_get_size(window, &w, &h);
          return std::make_pair(w, h) == want;
        },
        3000))
        << ask.first << "x" << ask.second << " gave " << w << "x" << h;
  }

  gtk_window_close(window);
  ASSERT_TRUE(RunUntil([&] { return !main_->Visible(); }));
  EXPECT_EQ(shell_->FindWindow("main"), main_);
  shell_->ShowMainWindow();
  EXPECT_TRUE(RunUntil([&] { return main_->Visible() && gtk_widget_get_mapped(GTK_WIDGET(window)); }));
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
