// CPU that the desktop window (the shell, its web view and the web view's
// processes) uses while the traffic screen lists 1,000 open connections,
// beside the same window on the connected home screen (whose glow pulses),
// shown and hidden. A scriptable fake helper answers the traffic streams. Runs under tests/desktop/with_display.sh.
//
// Usage: [TAMRIK_DISPLAY_SECONDS=200] with_display.sh traffic_screen_cpu FAKE_HELPER [SECONDS]
// (four spans of SECONDS and about 20 s besides; the display is closed at
// TAMRIK_DISPLAY_SECONDS).
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/src/app/shell.h"
#include "tests/desktop/window/page_script.h"

std::span<const tamrik::EmbeddedAsset> FrontendAssets();

extern char** environ;

namespace {

using tamrik::Json;

// Runs the window's main loop for `seconds`, waking only for its own work,
// as the program's loop does.
void Pump(double seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      static_cast<guint>(seconds * 1000),
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// CPU seconds of `pid` and every process below it, by process name.
std::map<std::string, double> TreeCpuSeconds(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, double> cpu;
  std::map<pid_t, std::string> names;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f[13];
    for (auto& x : f) fields >> x;
    const pid_t pid = std::stoi(name);
    names[pid] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    parent[pid] = std::stoi(f[1]);
    cpu[pid] = (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  std::map<std::string, double> total;
  for (const auto& [pid, seconds] : cpu) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total[names[pid]] += seconds;
        break;
      }
    }
  }
  return total;
}

void RunScript(tamrik::WebWindow* window, const std::string& body) {
  webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// The share of one core used over `seconds` of running the window, in all
// and by process.
std::string Share(double seconds) {
  const auto before = TreeCpuSeconds(getpid());
  const auto start = std::chrono::steady_clock::now();
  Pump(seconds);
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double all = 0;
  std::string parts;
  for (const auto& [name, cpu] : TreeCpuSeconds(getpid())) {
    if (name.rfind("desktop_fake", 0) == 0) continue;  // the helper's stand-in
    const double share = (cpu - (before.count(name) ? before.at(name) : 0)) / span * 100;
    all += share;
    parts += (parts.empty() ? "" : ", ") + name + " " + std::to_string(share).substr(0, 5) + " %";
  }
  return std::to_string(all).substr(0, 5) + " % (" + parts + ")";
}

// The helper's script after `tick` seconds of traffic: 1,000 open
// connections, the first of which move data, and growing totals.
std::string Script(const std::string& socket, int tick) {
  Json events = Json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t moved = i < 40 ? std::int64_t{tick} * 20000 * (i + 1) : 0;
    events.push_back({{"connection",
                       {{"id", "c" + std::to_string(i)},
                        {"network", i % 5 ? "tcp" : "udp"},
                        {"destination", "203.0.113.5:443"},
                        {"domain", "host" + std::to_string(i) + ".example.com"},
                        {"uplinkTotal", 1000 * i + moved / 10},
                        {"downlinkTotal", 37000 * i + moved},
                        {"outboundType", i % 3 ? "trojan" : "direct"}}}});
  }
  const std::int64_t up = 123456789 + std::int64_t{tick} * 250000;
  const std::int64_t down = 987654321 + std::int64_t{tick} * 2500000;
  return Json{
      {"socket", socket},
      {"methods",
       {{"/daemon.StartedService/SubscribeServiceStatus", {{"messages", {{{"status", "STARTED"}}}}, {"hold", true}}},
        {"/daemon.StartedService/GetSystemProxyStatus", {{"reply", {{"available", true}}}}},
        {"/tamrik.TamrikControl/GetSettings", {{"reply", Json::object()}}},
        {"/daemon.StartedService/SubscribeStatus",
         {{"messages", {{{"uplinkTotal", up}, {"downlinkTotal", down}}}}, {"hold", true}}},
        {"/daemon.StartedService/SubscribeConnections", {{"messages", {{{"events", events}}}}, {"hold", true}}}}}}
      .dump();
}

struct Renames {
  std::filesystem::path dir;
  int done;
  int ticks;
  bool frozen = false;  // the figures stop changing
};

// Puts the next second's script in place.
gboolean NextScript(gpointer data) {
  auto* r = static_cast<Renames*>(data);
  if (r->frozen || ++r->done >= r->ticks) return G_SOURCE_REMOVE;
  std::error_code ec;
  std::filesystem::rename(r->dir / ("script-" + std::to_string(r->done) + ".json"), r->dir / "script.json", ec);
  return G_SOURCE_CONTINUE;
}

std::string Evaluate(tamrik::WebWindow* window, const std::string& body) {
  tamrik::PageScriptResult out;
  tamrik::StartPageScript(window->web_view(), body, &out);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out.done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  return out.json;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: traffic_screen_cpu FAKE_HELPER [SECONDS]\n");
    return 2;
  }
#ifndef TAMRIK_TEST_CA_HOOK
  // Without the test build's address overrides the page would ask the real
  // service's and the update server's names, which must never leave this
  // machine.
  std::fprintf(stderr, "traffic_screen_cpu needs a build with TAMRIK_TEST_CA_HOOK=ON\n");
  return 2;
#endif
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
  char pattern[] = "/tmp/tamrik-traffic-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::string socket = (dir / "helper.sock").string();

  // One script per second of the run, renamed over the helper's script in
  // turn, so that every poll brings new figures at no cost to the shell.
  const int ticks = static_cast<int>(3 * seconds) + 20;
  const std::string script_path = (dir / "script.json").string();
  for (int tick = 0; tick < ticks; ++tick) {
    std::ofstream(dir / ("script-" + std::to_string(tick) + ".json")) << Script(socket, tick);
  }
  Renames renames{dir, 0, ticks};
  std::filesystem::rename(dir / "script-0.json", script_path);
  g_timeout_add(1000, NextScript, &renames);

  pid_t helper = 0;
  char* helper_argv[] = {argv[1], const_cast<char*>(script_path.c_str()), nullptr};
  if (posix_spawn(&helper, argv[1], nullptr, nullptr, helper_argv, environ) != 0) return 1;
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  setenv("TAMRIK_HELPER_SOCKET", socket.c_str(), 1);
  setenv("TAMRIK_TEST_API_ADDRESS", "https://127.0.0.1:1", 1);
  setenv("TAMRIK_TEST_BOOTSTRAP_URL", "https://127.0.0.1:1/bootstrap.json", 1);
  setenv("TAMRIK_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:1/latest.json", 1);
  setenv("APPDATA", (dir / "appdata").c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) return 1;
  int status = 1;
  {
    auto context = tamrik::BuildAppContext(tamrik::AssetStore(::FrontendAssets()));
    if (!context.ok()) return 1;
    tamrik::Shell shell(std::move(context).value(), (dir / "data").string(), (dir / "cache").string());
    shell.CreateWindows();
    tamrik::WebWindow* main = shell.FindWindow("main");
    Pump(8);  // start-up and first draw
    const std::string home = Share(seconds);
    // The glow's opacity at two moments, to show that the pulse runs.
    const std::string glow = "return getComputedStyle(document.querySelector('.connect-glow')).opacity;";
    const std::string glow_a = Evaluate(main, glow);
    Pump(0.5);
    const std::string glow_b = Evaluate(main, glow);
    // Closing the window to the tray hides it; the page should then draw
    // nothing.
    main->Hide();
    Pump(1);
    const std::string hidden = Share(seconds);
    main->Show();
    Pump(1);
    RunScript(main, "document.querySelector('[data-part=\"traffic-row\"]').click();");
    Pump(6);  // the screen's first polls
    const std::string shown =
        Evaluate(main, "return document.querySelector('[data-part=\"connections-title\"]')?.innerText ?? '';");
    const std::string traffic = Share(seconds);
    // The same screen once the helper's figures stand still: what the
    // polls cost without anything to draw.
    renames.frozen = true;
    Pump(3);
    const std::string still = Share(seconds);
    std::printf(
        "window CPU over %.0f s, share of one core\n  home, connected (glow opacity %s, then %s): %s\n"
        "  home, window hidden: %s\n  traffic screen (%s), figures changing: %s\n"
        "  traffic screen, figures unchanged: %s\n",
        seconds, glow_a.c_str(), glow_b.c_str(), home.c_str(), hidden.c_str(), shown.c_str(), traffic.c_str(),
        still.c_str());
    status = 0;
  }
  kill(helper, SIGTERM);
  waitpid(helper, nullptr, 0);
  std::filesystem::remove_all(dir);
  return status;
}
