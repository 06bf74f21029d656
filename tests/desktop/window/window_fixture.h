// The fixtures of the window tests: the shell's main window in a real web
// view under a display, on a page of the test's own or on the embedded
// front end.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <thread>

#include "desktop/src/app/shell.h"
#include "desktop/src/lib/native_texts.h"
#include "tests/desktop/window/page_script.h"

// The embedded front end (generated at build time).
std::span<const tamrik::EmbeddedAsset> FrontendAssets();

namespace tamrik::window_test {

namespace fs = std::filesystem;

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>test page</title></head><body style="background:#123456">test</body></html>)";

inline std::vector<std::uint8_t> Compress(const std::string& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tamrik-window-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    page_ = Compress(kPage);
    assets_.push_back({"/index.html", page_.data(), page_.size()});
    StartShell(assets_);
  }

  // Runs once the main window exists, before its page loads.
  virtual void BeforeLoad(WebWindow*) {}

  // A shell over `assets` whose web data lives in the test's directory, so
  // that a second start finds what the first one stored.
  void StartShell(std::span<const EmbeddedAsset> assets) {
    auto context = BuildAppContext(AssetStore(assets));
    ASSERT_TRUE(context.ok());
    shell_ = std::make_unique<Shell>(std::move(context).value(), (dir_ / "data").string(), (dir_ / "cache").string());
    shell_->CreateWindows();
    main_ = shell_->FindWindow("main");
    ASSERT_NE(main_, nullptr);
    Watch(main_);
    BeforeLoad(main_);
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
    PageScriptResult out;
    StartPageScript(window->web_view(), body, &out);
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

// The embedded front end as the program shows it, with no helper behind
// the control socket and the service's addresses on closed loopback ports.
class RealPageTest : public WindowTest {
 protected:
  void SetUp() override {
#ifndef TAMRIK_TEST_CA_HOOK
    GTEST_SKIP() << "the page's service requests need the test build's address override";
#endif
    PrepareEnvironment();
    StartShell(::FrontendAssets());
  }

  // A fresh directory for the shell's files and the environment that points
  // the program at it and at nothing outside the machine.
  void PrepareEnvironment() {
    char pattern[] = "/tmp/tamrik-page-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("TAMRIK_HELPER_SOCKET", (dir_ / "no-helper.sock").c_str(), 1);
    setenv("TAMRIK_TEST_API_ADDRESS", "https://127.0.0.1:1", 1);
    setenv("TAMRIK_TEST_BOOTSTRAP_URL", "https://127.0.0.1:1/bootstrap.json", 1);
    setenv("TAMRIK_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:1/latest.json", 1);
    setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    setenv("LANGUAGE", "en_US", 1);
  }
  void TearDown() override {
    for (const char* name : {"TAMRIK_HELPER_SOCKET", "TAMRIK_TEST_API_ADDRESS", "TAMRIK_TEST_BOOTSTRAP_URL",
                             "TAMRIK_TEST_UPDATE_ENDPOINT", "APPDATA"}) {
      unsetenv(name);
    }
    SetUiLanguage("en");
    WindowTest::TearDown();
  }

  // Waits until `expression` (a page expression) gives `want`.
  bool PageShows(const std::string& expression, const Json& want, int ms = 20000) {
    std::string got;
    const bool ok = RunUntil(
        [&] {
          got = Js(main_, "try { return " + expression + "; } catch (e) { return null; }");
          return Json::parse(got, nullptr, false) == want;
        },
        ms);
    if (!ok) ADD_FAILURE() << expression << " gave " << got;
    return ok;
  }
};

}  // namespace tamrik::window_test
