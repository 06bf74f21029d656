// The shell's window in a real web view, under a display: the page's calls
// through the bridge, events to the page, navigation and window limits.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <span>
#include <thread>

#include "desktop/src/app/shell.h"
#include "desktop/src/lib/native_texts.h"
#include "desktop/src/update/update_flow.h"
#include "platform/desktop/message_box.h"
#include "platform/desktop/os_locales.h"
#include "tests/desktop/window/window_fixture.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;
using window_test::RealPageTest;
using window_test::WindowTest;

// The whole table travels in one script that starts every call before awaiting any. allSettled
// keeps a rejected call as an entry instead of ending the script, and keeps call order, so
// results[i] belongs to cases[i].
TEST_F(WindowTest, PageCallsAreCheckedAndEverySettles) {
  // The UI language outlives a single test. Starting from "en" means the "ja" read at the end can
  // only come from the set_language case.
  SetUiLanguage("en");
  // The expected list comes from OsLocales() at run time, so the system_locales case holds
  // whatever locales the machine has.
  Json locales = Json::array();
  for (const std::string& name : OsLocales()) locales.push_back(name);
  struct Case {
    std::string command;
    Json args;
    Json want;  // {"ok": ..., "value"/"error": ...}
  };
  auto ok = [](Json v) { return Json{{"ok", true}, {"value", v}}; };
  auto err = [](std::string e) { return Json{{"ok", false}, {"error", e}}; };
  // Some rows work as pairs: Set_language fails where set_language succeeds, so command names are
  // case-sensitive, and tray_set_state refuses the string "true" but takes the boolean.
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
  // JSON drops object members that are undefined, so the script swaps such a value for the text
  // 'undefined'. A command that answers undefined instead of null then shows up as a clear
  // mismatch.
  const std::string got = Js(main_, "const calls = " + calls.dump() + R"(;
    const settled = await Promise.allSettled(
        calls.map(([cmd, args]) => window.__TAMRIK__.invoke(cmd, args)));
    return settled.map((r) => r.status === 'fulfilled'
        ? { ok: true, value: r.value === undefined ? 'undefined' : r.value }
        : { ok: false, error: r.reason });)");
  // Plain JSON: objects compare without regard to key order.
  const nlohmann::json results = nlohmann::json::parse(got, nullptr, false);
  // Js returns plain text such as "timed out" or "script error: ..." on failure. With exceptions
  // off this parses to a discarded value, which is no array, and the message prints the text.
  ASSERT_TRUE(results.is_array()) << got;
  ASSERT_EQ(results.size(), cases.size()) << got;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i], nlohmann::json::parse(cases[i].want.dump()))
        << cases[i].command << " " << cases[i].args.dump();
  }
  // The replies alone don't prove an effect, so the state the two accepted setters should have
  // changed is read back from the native side.
  EXPECT_TRUE(shell_->tray().connected());
  EXPECT_EQ(UiLanguage(), "ja");
  SetUiLanguage("en");
}

TEST_F(WindowTest, TrayToggleReachesThePageUntilItUnlistens) {
  // Each Js call runs as its own function body, so the event list and the unlisten function are
  // kept on window for later calls. Awaiting listen makes sure the listener is registered before
  // the toggle is sent.
  ASSERT_EQ(Js(main_, R"(window.got = [];
    window.stop = await window.__TAMRIK__.listen('tray-toggle-connection',
                                                 (e) => window.got.push(e));
    return 'listening';)"),
            "\"listening\"");
  Tray::OnMenuEvent(*shell_, "toggle");
  std::string got;
  // The event reaches the page asynchronously, so the list is polled; every poll also runs the
  // main loop while it waits for its script.
  ASSERT_TRUE(RunUntil([&] { return (got = Js(main_, "return window.got;")) != "[]"; }));
  const Json events = Json::parse(got);
  ASSERT_EQ(events.size(), 1u) << got;
  EXPECT_EQ(events[0]["event"], "tray-toggle-connection");
  EXPECT_TRUE(events[0]["payload"].is_null());
  EXPECT_FALSE(shell_->tray().connected());  // the toggle changes no state by itself

  ASSERT_EQ(Js(main_, "await window.stop(); return 'stopped';"), "\"stopped\"");
  Tray::OnMenuEvent(*shell_, "toggle");
  // An event that must not come gives nothing to wait for, so the loop runs for a fixed 300 ms.
  // The count must then still be 1, from the first toggle.
  Pump(300);
  EXPECT_EQ(Js(main_, "return window.got.length;"), "1");
}

TEST_F(WindowTest, ThePageStaysOnItsOriginAndOpensNoWindows) {
  const std::string start = main_->Uri();
  ASSERT_TRUE(IsAppUri(start)) << start;
  ::testing::internal::CaptureStderr();
  // Assigning location.href only asks for the navigation, so the script still returns; the Pump
  // that follows gives the window time to decide on it.
  Js(main_, "location.href = 'http://127.0.0.1:8123/elsewhere'; return 0;");
  Pump(500);
  EXPECT_EQ(main_->Uri(), start);
  // This compares everything written to stderr since the capture began, so an unrelated warning in
  // that time fails the test too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "window main: blocked navigation to http://127.0.0.1:8123/elsewhere\n");
  // The address is on the page's own origin, so the null shows that new windows are refused as
  // such, not just foreign addresses.
  EXPECT_EQ(Js(main_, "return window.open('tamrik://localhost/other') === null;"), "true");
  EXPECT_EQ(Js(main_, "return typeof window.__TAMRIK__.invoke;"), "\"function\"");

  // A page of the own origin may be visited; it gets the bridge again.
  Js(main_, "location.href = 'tamrik://localhost/route'; return 0;");
  // The new address must be awaited first: WaitLoaded alone could succeed at once on the old page,
  // which is not loading and has a non-empty URI.
  ASSERT_TRUE(RunUntil([&] { return main_->Uri() == "tamrik://localhost/route"; }));
  ASSERT_TRUE(WaitLoaded(main_));
  EXPECT_EQ(Js(main_, "return await window.__TAMRIK__.invoke('plugin:app|version');"), "\"1.1.3\"");
}

TEST_F(WindowTest, AWindowWithoutTheBridgeCannotReachTheShell) {
  // This is a copy, so the new label leaves the shell's own configuration alone. The window gets
  // its own web context, with data and cache directories apart from the main window's.
  WindowConfig config = shell_->context().config.windows[0];
  config.label = "support";
  WebContext context(shell_->context().assets, (dir_ / "data2").string(), (dir_ / "cache2").string());
  WebWindow support(context, config, nullptr, 0, nullptr);
  Watch(&support);
  support.Load(Shell::PageUri("index.html"));
  ASSERT_TRUE(WaitLoaded(&support));
  EXPECT_EQ(Js(&support, "return typeof window.__TAMRIK__;"), "\"undefined\"");
  // Checks the layer below as well: even without the __TAMRIK__ object, a page could post to a raw
  // WebKit message handler if one were registered.
  EXPECT_EQ(Js(&support, "return typeof (window.webkit && window.webkit.messageHandlers.tamrik);"), "\"undefined\"");
}

// A remote page opened from a command task gets a window of its own without
// the bridge; asking again brings it forward, and closing it ends it.
TEST_F(WindowTest, PageWindowsOpenFromTasksWithoutTheBridge) {
  PageWindowOptions page;
  page.label = "support";
  page.url = "data:text/html,<title>help</title><p>help</p>";
  page.title = "Help";
  page.width = 420;
  page.height = 640;
  page.min_width = 360;
  page.min_height = 480;
  // Runs fn on another thread, as a command task would, while this thread keeps the main loop
  // turning. Calling get() straight away would stop the loop and anything the task waits for on
  // it. The zero wait only polls.
  auto call = [&](auto fn) {
    auto result = std::async(std::launch::async, fn);
    EXPECT_TRUE(RunUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return result.get();
  };
  EXPECT_EQ(call([&] { return shell_->RaiseWindow("support").value(); }), false);
  EXPECT_FALSE(call([&] { return shell_->OpenPageWindow(page); }));
  WebWindow* support = shell_->FindWindow("support");
  ASSERT_NE(support, nullptr);
  Watch(support);
  ASSERT_TRUE(WaitLoaded(support));
  EXPECT_EQ(Js(support, "return typeof window.__TAMRIK__;"), "\"undefined\"");
  EXPECT_EQ(gtk_window_get_title(support->gtk_window()), std::string("Help"));
  // A label names one window at a time: the second open returns an error and leaves the first
  // window in place, which the raise below then finds.
  EXPECT_EQ(call([&] { return shell_->OpenPageWindow(page).Text(); }), "a window labelled support already exists");
  EXPECT_EQ(call([&] { return shell_->RaiseWindow("support").value(); }), true);

  // Closing takes effect through the main loop, so the lookup is polled until the label is gone.
  // The support pointer must not be used after this.
  gtk_window_close(support->gtk_window());
  EXPECT_TRUE(RunUntil([&] { return shell_->FindWindow("support") == nullptr; }));
  EXPECT_NE(shell_->FindWindow("main"), nullptr);
}

TEST_F(WindowTest, SizeLimitsAndCloseHides) {
  GtkWindow* window = main_->gtk_window();
  int w = 0, h = 0;
  // The window reaches its size and gets mapped only as the loop runs, so the starting 390x760 is
  // awaited before any resize is tried.
  ASSERT_TRUE(RunUntil([&] {
    gtk_window_get_size(window, &w, &h);
    return gtk_widget_get_mapped(GTK_WIDGET(window)) && w == 390 && h == 760;
  })) << w
      << "x" << h;

  // Each row is the size asked for, then the size expected. Width is pinned at 390 from both sides
  // (600 and 200 both give 390), while height is raised to at least 560 and may grow: 400 gives
  // 560, 1000 stays.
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

  // Unlike a page window, the main window survives its close: it is only hidden, the same object
  // stays registered, and ShowMainWindow can bring it back.
  gtk_window_close(window);
  ASSERT_TRUE(RunUntil([&] { return !main_->Visible(); }));
  EXPECT_EQ(shell_->FindWindow("main"), main_);
  shell_->ShowMainWindow();
  EXPECT_TRUE(RunUntil([&] { return main_->Visible() && gtk_widget_get_mapped(GTK_WIDGET(window)); }));
}

TEST_F(RealPageTest, WithoutAHelperTheHelperBannerShows) {
  ASSERT_TRUE(PageShows("document.querySelector('[data-part=\"helper-banner\"]').dataset.state", "notRunning"));
  EXPECT_TRUE(PageShows("document.documentElement.lang", "en"));
  // The text is read once without polling, since the wait above has already seen the banner in its
  // notRunning state.
  const std::string banner = Js(main_, "return document.querySelector('[data-part=\"helper-banner\"]').innerText;");
  EXPECT_NE(banner.find("sudo systemctl start CorvaneHelper"), std::string::npos) << banner;
  EXPECT_TRUE(PageShows("document.querySelector('[data-part=\"connect\"]').disabled", true));
}

TEST_F(RealPageTest, TheChosenLanguageSurvivesARestart) {
  // Each element is awaited before its click. A click on a missing element would only come back as
  // script error text, which the clicking calls ignore.
  ASSERT_TRUE(PageShows("!!document.querySelector('[data-part=\"language-row\"]')", true));
  Js(main_, R"(document.querySelector('[data-part="language-row"]').click(); return 0;)");
  ASSERT_TRUE(PageShows("!!document.querySelector('[data-choice=\"fa\"]')", true));
  Js(main_, R"(document.querySelector('[data-choice="fa"]').click(); return 0;)");
  ASSERT_TRUE(PageShows("[document.documentElement.lang, document.documentElement.dir]", Json::array({"fa", "rtl"})));
  EXPECT_EQ(UiLanguage(), "fa");
  // Give the web process a moment to write its storage, then quit cleanly.
  Pump(1000);
  shell_.reset();
  // Clears the language held in this process, so that "fa" after the restart can only come from
  // what was stored on disk.
  SetUiLanguage("en");

  // Uses the same dir_ as the first start, and points main_ at the new window, which the checks
  // below go through.
  StartShell(::FrontendAssets());
  EXPECT_TRUE(PageShows("[document.documentElement.lang, document.documentElement.dir]", Json::array({"fa", "rtl"})));
  EXPECT_TRUE(PageShows("localStorage.getItem('language')", "fa"));
  EXPECT_EQ(UiLanguage(), "fa");
}

// The update's question: a message dialog in the UI language whose answer
// is the button pressed (closing it is No). With $TAMRIK_SCREENSHOT_DIR set
// the Japanese one is saved as a picture.
TEST(UpdateQuestionTest, AnswersWithTheButtonPressed) {
  SetUiLanguage("ja");
  const std::string text = UpdateFoundText("1.2.0", "・接続がより速くなりました。\n・一部の不具合を修正しました。\n");
  const std::string caption = Localize("native.update.caption");
  struct Case {
    int response;
    bool want;
  };
  for (const Case c : {Case{GTK_RESPONSE_YES, true}, Case{GTK_RESPONSE_NO, false}, Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
    struct Answer {
      int response;
      std::string seen_text, seen_title;
      bool shot = false;
    } answer{c.response, "", "", c.response == GTK_RESPONSE_YES};
    // The timer has to be set before AskYesNo, which returns only once its dialog is answered; the
    // callback runs inside that wait. It gets a pointer to answer, which lives for this round of
    // the loop only.
    g_timeout_add(
        400,
        [](gpointer p) -> gboolean {
          auto* a = static_cast<Answer*>(p);
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w; w = w->next) {
            if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
            GtkWidget* dialog = GTK_WIDGET(w->data);
            gchar* shown = nullptr;
            g_object_get(dialog, "text", &shown, nullptr);
            a->seen_text = shown ? shown : "";
            g_free(shown);
            a->seen_title = gtk_window_get_title(GTK_WINDOW(dialog));
            const char* dir = std::getenv("TAMRIK_SCREENSHOT_DIR");
            // Only the Yes round sets shot, so the picture is written once rather than for every
            // response.
            if (a->shot && dir && *dir) {
              GdkWindow* gw = gtk_widget_get_window(dialog);
              GdkPixbuf* pixbuf =
                  gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
              if (pixbuf) {
                gdk_pixbuf_save(pixbuf, (std::string(dir) + "/update-dialog-ja.png").c_str(), "png", nullptr, nullptr);
                g_object_unref(pixbuf);
              }
            }
            // Responding comes last because it ends the dialog, whose text, title and picture must
            // be taken before that.
            gtk_dialog_response(GTK_DIALOG(dialog), a->response);
          }
          g_list_free(windows);
          // Fires once per round; a repeat would write through a pointer to an Answer that is
          // gone.
          return G_SOURCE_REMOVE;
        },
        &answer);
    EXPECT_EQ(AskYesNo(text, caption), c.want) << c.response;
    EXPECT_EQ(answer.seen_text, text);
    EXPECT_NE(answer.seen_text.find("・接続がより速くなりました。"), std::string::npos);
    EXPECT_EQ(answer.seen_title, caption);
  }
  SetUiLanguage("en");
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // run can print its reason and exit with 1, a failure rather than a skip.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
