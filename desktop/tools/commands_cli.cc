// tamrik-desktop-commands: the program's command table without a window.
// Reads one JSON call per line, {"id": any, "cmd": name, "args": {...}},
// as the main window's page would send it, and writes one line per reply,
// {"id": ..., "ok": true, "value": ...} or {"id": ..., "ok": false,
// "error": text}, in the order the replies come. Events go out as
// {"event": name, "payload": ...}. Ends at the end of its input once every
// reply is written, or when a command asks the application to exit.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "desktop/src/api/api_state.h"
#include "desktop/src/lib/app_context.h"
#include "desktop/src/lib/commands.h"

namespace tamrik {
namespace {

class Output {
 public:
  void Line(const Json& value) {
    std::lock_guard lock(mutex_);
    std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  }

 private:
  std::mutex mutex_;
};

class HeadlessApp : public AppHandle {
 public:
  explicit HeadlessApp(Output& out) : out_(out) {}
  void ShowMainWindow() override {}
  void RequestExit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    exit_requested_ = true;
    changed_.notify_all();
  }
  bool EmitAll(std::string_view event, const Json& payload) override {
    out_.Line({{"event", std::string(event)}, {"payload", payload}});
    return true;
  }

  void Started() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  void Settled() {
    std::lock_guard lock(mutex_);
    --pending_;
    changed_.notify_all();
  }
  // Waits until every reply is out or an exit was asked for; the code.
  int WaitForEnd() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return exit_requested_ || pending_ == 0; });
    return exit_requested_ ? exit_code_ : 0;
  }
  bool ExitRequested() {
    std::lock_guard lock(mutex_);
    return exit_requested_;
  }

 private:
  Output& out_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_ = 0;
  bool exit_requested_ = false;
  int exit_code_ = 0;
};

int Run() {
  auto context = BuildAppContext(AssetStore());
  if (!context.ok()) {
    std::fprintf(stderr, "%s\n", context.error().Text().c_str());
    return 1;
  }
  Output out;
  HeadlessApp app(out);
  Tray tray;
  HelperClient helper;
  TrafficSample traffic;
  ApiState remote;
  TaskRunner tasks;
  CommandServices services{tray, app, tasks, helper, traffic, remote};
  Bridge bridge(context->authority);
  RegisterShellCommands(bridge, services);
  // The calls come as from the main window's own page.
  const CallSource source{"main", "main", "tamrik://localhost/", true};

  std::string line;
  while (!app.ExitRequested() && std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json parsed = Json::parse(line, nullptr, false);
    const Json id = parsed.is_object() && parsed.contains("id") ? parsed["id"] : Json(nullptr);
    app.Started();
    auto reply = std::make_shared<Reply>([&out, &app, id](bool ok, const Json& value) {
      Json message = {{"id", id}, {"ok", ok}};
      message[ok ? "value" : "error"] = value;
      out.Line(message);
      app.Settled();
    });
    bridge.Handle(line, source, std::move(reply));
  }
  const int code = app.WaitForEnd();
  std::cout.flush();
  // Tasks still waiting on the helper end with the process.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace
}  // namespace tamrik

int main() { return tamrik::Run(); }
