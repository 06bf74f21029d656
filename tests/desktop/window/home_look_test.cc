// The home screen as a person sees it in the real web view: what is drawn
// where, read back from the window's pixels and the page's boxes, with the
// embedded front end on a stand-in bridge. With $TAMRIK_SCREENSHOT_DIR set
// each case leaves its picture there.
#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/bridge_script.h"
#include "tests/desktop/window/fake_bridge.h"
#include "tests/desktop/window/window_fixture.h"

namespace tamrik::window_test {
namespace {

struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool Meets(const Box& o) const { return left < o.right && o.left < right && top < o.bottom && o.top < bottom; }
  bool Holds(double x, double y, double slack = 0) const {
    return x >= left - slack && x < right + slack && y >= top - slack && y < bottom + slack;
  }
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << "[" << b.left << "," << b.top << " – " << b.right << "," << b.bottom << "]";
}

// One picture of the view, as drawn.
struct Frame {
  std::shared_ptr<cairo_surface_t> surface;
  int width() const { return cairo_image_surface_get_width(surface.get()); }
  int height() const { return cairo_image_surface_get_height(surface.get()); }
  // Red, green, blue of a pixel (the page is opaque).
  std::array<int, 3> At(int x, int y) const {
    const unsigned char* p = cairo_image_surface_get_data(surface.get()) + y * cairo_image_surface_get_stride(surface.get()) + x * 4;
    return {p[2], p[1], p[0]};
  }
};

// Pixels of `a` and `b` that differ outside `allowed`, with the first one's
// place for the report. The strips of the overlay scroll bar (on the left
// in right-to-left pages), which shows and fades on its own, are left out.
struct Difference {
  int count = 0;
  int x = -1, y = -1;
};

constexpr int kScrollBar = 12;

Difference DifferOutside(const Frame& a, const Frame& b, const Box& allowed) {
  Difference d;
  for (int y = 0; y < std::min(a.height(), b.height()); ++y) {
    for (int x = kScrollBar; x < std::min(a.width(), b.width()) - kScrollBar; ++x) {
      if (allowed.Holds(x + 0.5, y + 0.5, 1)) continue;
      const auto p = a.At(x, y), q = b.At(x, y);
      if (std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) <= 12) continue;
      if (d.count++ == 0) d.x = x, d.y = y;
    }
  }
  return d;
}

const char* const kExpiredPlan[][2] = {
    {"en", "Your plan expired on 3 March. Renew it or enter an activation code to keep using Corvane on this device."},
    {"fa", "اشتراک شما در ۱۲ اسفند به پایان رسید. برای ادامهٔ استفاده از Corvane در این دستگاه، آن را تمدید کنید یا کد فعال‌سازی وارد کنید."},
    {"ja", "ご利用のプランは3月3日に期限切れになりました。このデバイスでCorvaneを使い続けるには、更新するかアクティベーションコードを入力してください。"},
};

// `text` repeated (a space between) and cut to exactly `count` characters.
std::string Characters(const std::string& text, size_t count) {
  const auto starts = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::string out;
  while (static_cast<size_t>(std::count_if(out.begin(), out.end(), starts)) <= count) out += text + " ";
  size_t seen = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (starts(out[i]) && seen++ == count) return out.substr(0, i);
  }
  return out;
}

class HomeLookTest : public RealPageTest {
 protected:
  void SetUp() override {
#ifndef TAMRIK_TEST_CA_HOOK
    GTEST_SKIP() << "the page's service requests need the test build's address override";
#endif
    PrepareEnvironment();
  }

  // A line, a plan with 24 days left and a notice: home as a subscriber
  // meets it; `replies` overrides or adds.
  static Json Replies(const Json& replies = Json::object()) {
    Json all = Json::parse(R"({
      "system_locales": {"value": ["en-US"]},
      "platform": {"value": "linux"},
      "plugin:app|version": {"value": "1.1.3"},
      "get_client_config": {"value": {"refresh_seconds": 3600}},
      "fetch_gateways": {"value": {"code": 0, "data": [{"id": 1, "location_id": 5, "address": "10.0.0.1",
        "port": 443, "password": "pw1", "tls_sni": "sni.example", "name": "Singapore Marina Bay",
        "city": "Singapore", "country": "SG"}]}},
      "get_notice": {"value": {"code": 0, "data": {"text": "Maintenance on Sunday 02:00–03:00 UTC.\nSome servers restart once."}}},
      "get_subscription": {"value": {"code": 0, "data": {"active": true, "plan_tier": "standard",
        "expires_in": 2073600, "traffic_limit": 214748364800, "traffic_used": 40265318400, "region_id": 1}}},
      "get_regions": {"value": {"code": 0, "data": {"regions": []}}}
    })");
    for (auto& [key, value] : replies.items()) all[key] = value;
    return all;
  }

  // Shows the front end with these replies, in `language`, and waits for
  // home: the first time in a new shell, then by loading the page again.
  bool Open(const Json& replies, const std::string& language = "en") {
    setup_ = Json{{"replies", replies}, {"storage", {{"language", language}}}}.dump();
    if (!shell_) {
      StartShell(::FrontendAssets());
    } else {
      // The mark goes with the old page.
      Run("window.__before = true; sessionStorage.setItem('fake-bridge-setup', " + Json(setup_).dump() +
          "); location.reload()");
      if (!PageShows("window.__before === undefined", true)) return false;
    }
    return PageShows("document.documentElement.lang", language) &&
           PageShows("!!document.querySelector('[data-part=\"connect\"]')", true);
  }

  void BeforeLoad(WebWindow* window) override {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window->web_view());
    webkit_user_content_manager_remove_all_scripts(content);
    for (const std::string& source : {FakeBridgeScript(setup_), std::string(kBridgeScript)}) {
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }

  void Run(const std::string& script) { Js(main_, script + "; return 0;"); }

  std::optional<Box> BoxOf(const std::string& selector) {
    const Json got = Json::parse(Js(main_, "const e = document.querySelector(" + Json(selector).dump() + R"();
        if (!e) return null;
        const r = e.getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom];)"),
                                 nullptr, false);
    if (!got.is_array()) return std::nullopt;
    return Box{got[0].get<double>(), got[1].get<double>(), got[2].get<double>(), got[3].get<double>()};
  }

  std::string Text(const std::string& selector) {
    const Json got = Json::parse(
        Js(main_, "const e = document.querySelector(" + Json(selector).dump() + "); return e ? e.innerText : null;"),
        nullptr, false);
    return got.is_string() ? got.get<std::string>() : "";
  }

  // Waits until no transition or animation that ends is running (the
  // endless ones are paused and stepped by the page).
  bool Settled() {
    return PageShows(
        "document.getAnimations().some((a) => a.playState === 'running' && "
        "a.effect.getComputedTiming().endTime !== Infinity)",
        false);
  }

  // The view as drawn now, after the page's pending frame.
  Frame Snapshot() {
    Js(main_, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;");
    struct Wait {
      cairo_surface_t* surface = nullptr;
      bool done = false;
    } wait;
    webkit_web_view_get_snapshot(
        main_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
          auto* w = static_cast<Wait*>(p);
          w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          w->done = true;
        },
        &wait);
    EXPECT_TRUE(RunUntil([&] { return wait.done; }));
    EXPECT_NE(wait.surface, nullptr);
    return Frame{std::shared_ptr<cairo_surface_t>(wait.surface, [](cairo_surface_t* s) {
      if (s) cairo_surface_destroy(s);
    })};
  }

  static void Keep(const Frame& frame, const std::string& name) {
    const char* dir = std::getenv("TAMRIK_SCREENSHOT_DIR");
    if (!dir || !*dir || !frame.surface) return;
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    cairo_surface_write_to_png(frame.surface.get(), (std::string(dir) + "/window-" + name + ".png").c_str());
  }

  // What `selector` adds to the picture: the pixels that differ between the
  // view with it and without it (hidden), outside `allowed`.
  // The page must be still first: a control that was just dimmed fades
  // for a moment, and its fade would count as drawn between the two views.
  Difference DrawnOutside(const std::string& selector, const Box& allowed, const std::string& shot) {
    EXPECT_TRUE(Settled());
    const Frame with = Snapshot();
    Keep(with, shot);
    Run("for (const e of document.querySelectorAll(" + Json(selector).dump() + ")) e.style.visibility = 'hidden'");
    const Frame without = Snapshot();
    Run("for (const e of document.querySelectorAll(" + Json(selector).dump() + ")) e.style.visibility = ''");
    return DifferOutside(with, without, allowed);
  }

  std::string setup_ = "{}";
};

// The cases run as four suites, each under a display of its own, so that
// they run side by side: the button's rings, its label, the texts around
// it, and the rest of home.
class ButtonLookTest : public HomeLookTest {};
class LabelLookTest : public HomeLookTest {};
class MessageLookTest : public HomeLookTest {};

// The outer octagon turns while connecting; once connected none of the
// rings may be drawn anywhere but inside the button, in any frame. Each
// connect is watched: a ring set loose shows in some connects only.
TEST_F(ButtonLookTest, AfterConnectingTheRingsStayInsideTheButton) {
  ASSERT_TRUE(Open(Replies({{"vpn_set_gateways", {{"value", nullptr}, {"delay_ms", 700}}}})));
  const std::string rings = ".connect svg";
  for (int connect = 0; connect < 6; ++connect) {
    SCOPED_TRACE("connect " + std::to_string(connect + 1));
    Run("document.querySelector('[data-part=\"connect\"]').click()");
    ASSERT_TRUE(PageShows("document.querySelector('[data-part=\"connect\"]').dataset.connection", "connected"));
    const std::optional<Box> button = BoxOf("[data-part=\"connect\"]");
    ASSERT_TRUE(button);
    Run("document.querySelector('.connect svg').style.visibility = 'hidden'");
    const Frame clean = Snapshot();
    Run("document.querySelector('.connect svg').style.visibility = ''");
    // Three seconds on the first connect, a second on the others, and at
    // least a frame for every 300 ms of that on a busy machine (for at
    // most four times as long).
    const int ms = connect == 0 ? 3000 : 1000;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    int frames = 0;
    while ((elapsed() < ms || frames < ms / 300) && elapsed() < 4 * ms) {
      const Frame frame = Snapshot();
      ++frames;
      if (connect == 0 && frames == 1) Keep(frame, "home-connected");
      const Difference d = DifferOutside(frame, clean, *button);
      if (d.count > 0) {
        Keep(frame, "loose-ring");
        FAIL() << d.count << " pixels of the rings outside the button " << *button << ", first at " << d.x << ","
               << d.y << " in frame " << frames;
      }
      Pump(80);
    }
    EXPECT_GE(frames, ms / 300);
    Run("document.querySelector('[data-part=\"connect\"]').click()");
    ASSERT_TRUE(PageShows("document.querySelector('[data-part=\"connect\"]').dataset.connection", "disconnected"));
  }
}

// The label's box and the centre dot keep apart in every state and in the
// three scripts whose type differs most.
TEST_F(LabelLookTest, TheLabelKeepsClearOfTheDot) {
  for (const std::string language : {"en", "fa", "ja"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(Open(Replies({{"vpn_set_gateways", {{"value", nullptr}, {"delay_ms", 60000}}}}), language));
    struct State {
      const char* name;
      const char* status;  // the status reply's fields
      bool click;
      const char* connection;
      bool disabled;
    };
    const State states[] = {
        {"idle", "{}", false, "disconnected", false},
        {"connecting", "{}", true, "connecting", false},
        {"connected", R"({"connected": true})", false, "connected", false},
        {"unavailable", R"({"helperState": "notRunning", "helperError": "The helper is not running"})", false,
         "disconnected", true},
    };
    for (const State& state : states) {
      SCOPED_TRACE(state.name);
      Run("window.__setReply('vpn_get_status', {value: " + std::string(state.status) + "})");
      if (state.click) {
        ASSERT_TRUE(PageShows("document.querySelector('[data-part=\"connect\"]').disabled", false));
        Run("document.querySelector('[data-part=\"connect\"]').click()");
      }
      ASSERT_TRUE(PageShows("[document.querySelector('[data-part=\"connect\"]').dataset.connection, "
                            "document.querySelector('[data-part=\"connect\"]').disabled]",
                            Json::array({state.connection, state.disabled})));
      const std::optional<Box> label = BoxOf(".connect-label"), dot = BoxOf(".connect svg circle");
      ASSERT_TRUE(label && dot);
      Keep(Snapshot(), "label-" + language + "-" + state.name);
      EXPECT_FALSE(label->Meets(*dot)) << "label " << *label << " over the dot " << *dot;
    }
  }
}

// A long refusal is drawn inside the button (in smaller type, cut if need
// be) and whole in the banner above, and neither runs outside its box.
TEST_F(MessageLookTest, LongMessagesStayInsideTheButtonOrItsCard) {
  for (const auto& [language, expired] : kExpiredPlan) {
    const std::string refusal_200 = Characters(expired, 200);
    for (const std::string& message : {std::string(expired), refusal_200}) {
      SCOPED_TRACE(std::string(language) + ": " + message);
      ASSERT_TRUE(Open(Replies({{"fetch_gateways", {{"value", {{"code", 3}, {"msg", message}}}}}}), language));
      ASSERT_TRUE(PageShows("document.querySelector('[data-part=\"connect\"]').disabled", true));
      ASSERT_TRUE(PageShows("!!document.querySelector('[data-part=\"refusal-banner\"]')", true));
      const std::optional<Box> button = BoxOf("[data-part=\"connect\"]");
      const std::optional<Box> banner = BoxOf("[data-part=\"refusal-banner\"]");
      ASSERT_TRUE(button && banner);
      const std::string shot = std::string("refusal-") + language + (message == refusal_200 ? "-200" : "-expired");
      const Difference label = DrawnOutside(".connect-label", *button, shot);
      EXPECT_EQ(label.count, 0) << "the label runs outside the button " << *button << ", first at " << label.x
                                << "," << label.y;
      const Difference title = DrawnOutside("[data-part=\"refusal-banner\"] .banner-title", *banner, shot + "-card");
      EXPECT_EQ(title.count, 0) << "the refusal runs outside its card " << *banner << ", first at " << title.x
                                << "," << title.y;
      EXPECT_NE(Text("[data-part=\"refusal-banner\"]").find(message.substr(0, message.find_last_not_of(' ') + 1)),
                std::string::npos);
    }
  }
}

// A connect that fails says so next to the button, above the fold, in the
// page's language and with the helper's own detail.
TEST_F(MessageLookTest, AFailedConnectShowsBesideTheButton) {
  const std::pair<const char*, const char*> titles[] = {{"en", "Couldn't connect"}, {"ja", "接続できませんでした"}};
  for (const auto& [language, title] : titles) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(Open(Replies({{"vpn_set_gateways", {{"error", "Broken pipe"}}}}), language));
    ASSERT_TRUE(PageShows("document.querySelector('[data-part=\"connect\"]').disabled", false));
    Run("document.querySelector('[data-part=\"connect\"]').click()");
    ASSERT_TRUE(PageShows("!!document.querySelector('[data-part=\"connect-error\"]')", true));
    const std::optional<Box> button = BoxOf("[data-part=\"connect\"]");
    const std::optional<Box> failure = BoxOf("[data-part=\"connect-error\"]");
    ASSERT_TRUE(button && failure);
    Keep(Snapshot(), std::string("connect-failed-") + language);
    EXPECT_GE(failure->top, button->bottom);
    EXPECT_LE(failure->top - button->bottom, 48) << "failure " << *failure << " far below the button " << *button;
    EXPECT_LE(failure->bottom, 760) << "below the fold";
    const std::string text = Text("[data-part=\"connect-error\"]");
    EXPECT_NE(text.find(title), std::string::npos) << text;
    EXPECT_NE(text.find("Broken pipe"), std::string::npos) << text;
    EXPECT_EQ(Js(main_, "return document.querySelector('[data-part=\"connect\"]').dataset.connection;"),
              "\"disconnected\"");
  }
}

// An empty list from the service while the plan has time left means the
// region has no servers; only a plan without time is inactive.
TEST_F(MessageLookTest, AnEmptyListSaysTheRegionHasNoServers) {
  const Json empty = {{"value", {{"code", 0}, {"data", Json::array()}}}};
  const Json expired = {{"value", {{"code", 0}, {"data", {{"active", false}, {"expires_in", 0}, {"region_id", 1}}}}}};
  struct Case {
    const char* name;
    Json replies;
    const char* label;
  };
  const Case cases[] = {
      {"no-servers", Replies({{"fetch_gateways", empty}}), "No servers in this region"},
      {"plan-ended", Replies({{"fetch_gateways", empty}, {"get_subscription", expired}}), "Subscription inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open(c.replies));
    ASSERT_TRUE(PageShows("document.querySelector('[data-part=\"connect\"]').disabled", true));
    EXPECT_TRUE(PageShows("document.querySelector('.connect-label').innerText", c.label));
    Keep(Snapshot(), std::string("empty-list-") + c.name);
  }
}

// Every language's own name in the sheet is drawn with a face that has its
// letters: a letter drawn like a code point no face has is a fallback box.
TEST_F(HomeLookTest, TheLanguageSheetDrawsEveryNameWithARealFace) {
  ASSERT_TRUE(Open(Replies()));
  Run("document.querySelector('[data-part=\"language-row\"]').click()");
  ASSERT_TRUE(PageShows("document.querySelectorAll('[data-part=\"language-sheet\"] .sheet-label[lang]').length", 7));
  Pump(500);  // the sheet slides in
  Keep(Snapshot(), "language-sheet");
  const Json boxed = Json::parse(Js(main_, R"(
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (font, ch) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.font = font;
      ctx.fillStyle = '#000';
      ctx.textBaseline = 'middle';
      ctx.fillText(ch, 8, 24);
      return ctx.getImageData(0, 0, 48, 48).data.join(',');
    };
    const out = {};
    for (const label of document.querySelectorAll('[data-part="language-sheet"] .sheet-label[lang]')) {
      const style = getComputedStyle(label);
      const font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const box = draw(font, '\u0378');
      out[label.lang] = { name: label.textContent, boxed: [...label.textContent].filter((ch) => ch.trim() && draw(font, ch) === box).join('') };
    }
    return out;)"),
                                 nullptr, false);
  ASSERT_TRUE(boxed.is_object()) << boxed.dump();
  EXPECT_EQ(boxed.size(), 7u) << boxed.dump();
  for (const auto& [lang, seen] : boxed.items()) {
    EXPECT_EQ(seen["boxed"], "") << lang << " " << seen["name"].get<std::string>() << " drawn as boxes";
  }
}

// While the helper has a problem the Smart/Global switch is dimmed like the
// other controls, and choosing on it changes nothing.
TEST_F(HomeLookTest, TheRoutingSwitchDimsWhileTheHelperHasAProblem) {
  ASSERT_TRUE(Open(Replies(
      {{"vpn_get_status", {{"value", {{"helperState", "notRunning"}, {"helperError", "The helper is not running"}}}}}})));
  ASSERT_TRUE(PageShows("!!document.querySelector('[data-part=\"helper-banner\"]')", true));
  Run("document.querySelector('[data-part=\"routing\"]').scrollIntoView({block: 'center'})");
  Run("document.querySelector('[data-routing=\"global\"]').click()");
  const std::optional<Box> chosen = BoxOf("[data-routing=\"rules\"]");
  ASSERT_TRUE(chosen);
  const Frame frame = Snapshot();
  Keep(frame, "routing-helper-problem");
  // The chosen option's fill, beside its text: the accent at full strength
  // would read as a live control.
  const auto [r, g, b] = frame.At(static_cast<int>(chosen->left + 4), static_cast<int>((chosen->top + chosen->bottom) / 2));
  EXPECT_GT(std::abs(r - 0xFF) + std::abs(g - 0x5A) + std::abs(b - 0x1F), 90) << r << "," << g << "," << b;
  EXPECT_EQ(Js(main_, "return document.querySelector('[data-routing=\"rules\"]').classList.contains('chosen');"),
            "true");
  EXPECT_EQ(Js(main_, "return localStorage.getItem('proxyMode');"), "null");
}

}  // namespace
}  // namespace tamrik::window_test
