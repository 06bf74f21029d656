// The running application: its windows, the page bridge with the shell's
// own commands, the tray, and the set-up that runs when the loop starts.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/src/api/api_state.h"
#include "desktop/src/lib/app_context.h"
#include "desktop/src/lib/app_handle.h"
#include "desktop/src/lib/bridge.h"
#include "desktop/src/lib/commands.h"
#include "desktop/src/lib/tray.h"
#include "desktop/src/update/update_flow.h"
#include "platform/desktop/tray_gtk.h"
#include "platform/desktop/web_window.h"

namespace tamrik {

class Shell : public AppHandle {
 public:
  // `data_dir` and `cache_dir` hold the web view's persistent data.
  Shell(AppContext context, const std::string& data_dir, const std::string& cache_dir);
  ~Shell() override;

  // Creates the windows of the configuration and loads their pages.
  void CreateWindows();
  // The set-up hook: the tray first, then the legacy start-at-login entry.
  quorlane::Error Setup();

  // Runs the event loop until an exit is requested; returns its code.
  int Run();

  void ShowMainWindow() override;
  void RequestExit(int code) override;
  bool EmitAll(std::string_view event, const Json& payload) override;
  quorlane::Result<bool> RaiseWindow(const std::string& label) override;
  quorlane::Error OpenPageWindow(const PageWindowOptions& page) override;

  // Where an installed update goes and how the program restarts.
  void SetInstallTarget(InstallTarget target) { updates_.SetInstallTarget(std::move(target)); }

  WebWindow* FindWindow(const std::string& label);
  Bridge& bridge() { return bridge_; }
  Tray& tray() { return tray_; }
  const AppContext& context() const { return context_; }

  // The address of the page a window's configuration names.
  static std::string PageUri(const std::string& page);

 private:
  void RegisterPluginCommands();
  void OnMessage(WebWindow& window, const std::string& message, std::shared_ptr<Reply> reply);
  // Runs `fn` on the UI thread and waits for it, unless the shell is
  // closing. `fn` runs only while the shell lives.
  quorlane::Error OnUiThread(std::function<void()> fn);
  // The update's yes/no question, asked on the UI thread from a task;
  // nothing when the shell closes first.
  std::optional<bool> AskOnUiThread(const std::string& text, const std::string& caption);

  AppContext context_;
  WebContext web_context_;
  Bridge bridge_;
  Tray tray_;
  HelperClient helper_;
  TrafficSample traffic_;
  ApiState remote_;
  UpdateFlows updates_;
  // Declared after what the tasks use, so it is joined first.
  TaskRunner tasks_;
  CommandServices services_;
  std::unique_ptr<GtkTrayPlatform> tray_platform_;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  GMainLoop* loop_;
  std::atomic<int> exit_code_ = 0;
  // The thread that made the shell runs its loop: the UI thread.
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  // Cleared when the shell goes: UI-thread work queued by tasks then does
  // nothing, and tasks waiting for such work stop waiting.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Removes the start-at-login entry an earlier version left, writing what it
// did to standard error.
void RetireLegacyAutostart();

}  // namespace tamrik
