/*
 * Ties the windows, the page bridge, the tray and the background tasks to one GLib main loop. A
 * page's message goes from its window through OnMessage to the bridge, which runs the commands
 * registered in the constructor; events go back through EmitAll as scripts run in the listening
 * windows. Windows are touched on the UI thread, so work from tasks passes through OnUiThread,
 * which queues it on the loop and waits. The shared alive_ flag lets queued work and waiting tasks
 * notice that the shell is going.
 */
#include "desktop/src/app/shell.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "desktop/src/lib/commands.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/message_box.h"
#include "platform/desktop/single_instance.h"

namespace tamrik {

// Members are initialised in the order the class declares them, not the order written here. The
// parameter is moved from first, so everything after it reads context_. The loop uses the default
// main context, the same one that OnUiThread queues its work on.
Shell::Shell(AppContext context, const std::string& data_dir, const std::string& cache_dir)
    : context_(std::move(context)),
      web_context_(context_.assets, data_dir, cache_dir),
      bridge_(context_.authority),
      updates_(*this, context_.config.updater, context_.config.version,
               [this](const std::string& text, const std::string& caption) { return AskOnUiThread(text, caption); }),
      services_{tray_, *this, tasks_, helper_, traffic_, remote_, &updates_},
      loop_(g_main_loop_new(nullptr, FALSE)) {
  RegisterShellCommands(bridge_, services_);
  RegisterPluginCommands();
}

Shell::~Shell() {
  // Calls still waiting on the helper end now; the tasks may still ask the
  // loop to quit, but no longer wait for the UI thread.
  alive_->store(false);
  // The flag is already cleared, so a task waiting in OnUiThread gives up at its next check,
  // within about 50 ms. The windows go only after the tasks are stopped, and the loop last,
  // because RequestExit uses it.
  helper_.Shutdown();
  tasks_.Stop();
  windows_.clear();
  g_main_loop_unref(loop_);
}

std::string Shell::PageUri(const std::string& page) { return std::string(kAppScheme) + "://" + kAppHost + "/" + page; }

// A window that is not visible still loads its page and is kept, so it can be shown later without
// a new load. The map is keyed by label, so a repeated label would replace the earlier window.
void Shell::CreateWindows() {
  for (const WindowConfig& config : context_.config.windows) {
    if (!config.create) continue;
    auto window = std::make_unique<WebWindow>(
        web_context_, config, context_.default_window_icon.rgba.data(), context_.default_window_icon.width,
        [this](WebWindow& w, const std::string& message, std::shared_ptr<Reply> reply) {
          OnMessage(w, message, std::move(reply));
        });
    window->Load(PageUri(config.page));
    if (config.visible) window->Show();
    windows_[config.label] = std::move(window);
  }
}

quorlane::Error Shell::Setup() {
  tray_platform_ = std::make_unique<GtkTrayPlatform>(
      GtkTrayPlatform::Handlers{[this](const std::string& id) { Tray::OnMenuEvent(*this, id); },
                                [this](TrayClick click) { Tray::OnIconEvent(*this, click); }},
      SingleInstance::RuntimeDirectory() + "/tamrik-desktop");
  const WindowIcon& icon = context_.default_window_icon;
  QL_RETURN_IF_ERROR(tray_.Build(*tray_platform_, icon.rgba.data(), icon.width, icon.height));
  // Closing the main window only hides it, so the page and its listeners stay and ShowMainWindow
  // can bring it back. This comes after the tray is built; a tray failure returns before it.
  if (WebWindow* main = FindWindow("main")) {
    main->InterceptClose([main] { main->Hide(); });
  }
  RetireLegacyAutostart();
  return {};
}

int Shell::Run() {
  g_main_loop_run(loop_);
  return exit_code_;
}

void Shell::ShowMainWindow() {
  WebWindow* main = FindWindow("main");
  if (!main) return;
  main->Unminimize();
  main->Show();
  main->Focus();
}

// May be called from a command task: the loop's quit is thread-safe.
void Shell::RequestExit(int code) {
  // The code is stored before the quit, since Run reads it as soon as the loop ends.
  exit_code_ = code;
  g_main_loop_quit(loop_);
}

// Tasks emit too (the update flows): the windows are reached on the UI
// thread only.
bool Shell::EmitAll(std::string_view event, const Json& payload) {
  if (std::this_thread::get_id() != ui_thread_) {
    // A task's call comes back into this method on the UI thread. An Error tests true when set, so
    // the result is false only when the shell closed before the event went out.
    return !OnUiThread([this, name = std::string(event), payload] { EmitAll(name, payload); });
  }
  const std::string name(event);
  for (auto& [label, window] : windows_) {
    // Each listener gets its own message carrying its own id, such as
    // {"event":"x","id":7,"payload":null} for handler 7.
    for (std::int64_t handler : window->Listeners(name)) {
      Json message = {{"event", name}, {"id", handler}, {"payload", payload}};
      // The test in front makes the script do nothing on a page without the bridge object. With
      // the replace handler, invalid UTF-8 in a payload becomes a replacement character; by
      // default dump would throw.
      window->RunScript("window.__TAMRIK__ && window.__TAMRIK__.deliver(" + std::to_string(handler) + ", " +
                        message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");");
    }
  }
  return true;
}

quorlane::Error Shell::OnUiThread(std::function<void()> fn) {
  // The thread that is running the loop must call directly: if it queued the work and waited,
  // nothing would be left to run it.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return {};
  }
  // Owned by both the waiting caller and the queued source, because either may finish last. It has
  // its own hold on the flag, so the source can test it without touching a shell that may be gone.
  struct Call {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> alive;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  call->alive = alive_;
  // A source of the default context, so that it runs on the thread that
  // iterates it, never on the caller's.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        Call& c = **static_cast<std::shared_ptr<Call>*>(p);
        // The work runs without the mutex. Holding it would keep the caller from waking to look at
        // the flag while, for example, a question box is open. Done is set even when the work was
        // skipped.
        if (c.alive->load()) c.fn();
        std::lock_guard lock(c.mutex);
        c.done = true;
        c.done_changed.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call), [](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
  std::unique_lock lock(call->mutex);
  // Nobody signals when the flag is cleared, hence the 50 ms checks. Done is tested first, so
  // finished work counts as a success even during closing.
  while (!call->done) {
    if (!alive_->load()) return quorlane::Error::New("the application is closing");
    call->done_changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  return {};
}

std::optional<bool> Shell::AskOnUiThread(const std::string& text, const std::string& caption) {
  auto answer = std::make_shared<bool>(false);
  // Nothing means the question could not be asked, which callers can tell from a "no". The answer
  // is shared because the closure can outlive this call.
  if (OnUiThread([text, caption, answer] { *answer = AskYesNo(text, caption); })) return std::nullopt;
  return *answer;
}

// A missing window gives false; an error means only that the shell is closing.
quorlane::Result<bool> Shell::RaiseWindow(const std::string& label) {
  auto found = std::make_shared<bool>(false);
  QL_RETURN_IF_ERROR(OnUiThread([this, label, found] {
    WebWindow* window = FindWindow(label);
    if (!window) return;
    window->Unminimize();
    window->Focus();
    *found = true;
  }));
  return *found;
}

quorlane::Error Shell::OpenPageWindow(const PageWindowOptions& page) {
  auto result = std::make_shared<quorlane::Error>();
  // The label check and the insertion happen in one piece of UI-thread work, so two tasks asking
  // for the same label cannot both pass. A failure to run the work is returned at once, a taken
  // label through the shared result.
  QL_RETURN_IF_ERROR(OnUiThread([this, page, result] {
    if (FindWindow(page.label)) {
      *result = quorlane::Error::New("a window labelled " + page.label + " already exists");
      return;
    }
    WindowConfig config;
    config.label = page.label;
    config.title = page.title;
    config.width = page.width;
    config.height = page.height;
    config.min_width = page.min_width;
    config.min_height = page.min_height;
    config.maximizable = true;
    const WindowIcon& icon = context_.default_window_icon;
    // No message handler: a remote page gets no bridge.
    auto window = std::make_unique<WebWindow>(web_context_, config, icon.rgba.data(), icon.width, nullptr);
    // Closing ends the window; it is dropped once its close signal is over.
    window->InterceptClose([this, label = page.label] {
      if (WebWindow* w = FindWindow(label)) w->Hide();
      struct Drop {
        Shell* shell;
        std::string label;
        std::shared_ptr<std::atomic<bool>> alive;
      };
      // Erasing the window here would destroy it, and this handler with it, in the middle of its
      // own close signal. The idle priority is lower than the default, so the erase waits for a
      // later turn of the loop. Until then the label is still taken and opening it again is
      // refused.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer p) -> gboolean {
            auto* drop = static_cast<Drop*>(p);
            if (drop->alive->load()) drop->shell->windows_.erase(drop->label);
            return G_SOURCE_REMOVE;
          },
          new Drop{this, label, alive_}, [](gpointer p) { delete static_cast<Drop*>(p); });
    });
    window->Load(page.url);
    window->Show();
    window->Focus();
    windows_[page.label] = std::move(window);
  }));
  return *result;
}

// The map keeps ownership. The pointer is good only until the window is erased, so look it up
// again rather than storing it.
WebWindow* Shell::FindWindow(const std::string& label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

void Shell::OnMessage(WebWindow& window, const std::string& message, std::shared_ptr<Reply> reply) {
  // The caller's identity is taken from the window itself, not from the message, so access checks
  // do not depend on what the page says about itself.
  bridge_.Handle(message, window.Source(), std::move(reply));
}

void Shell::RegisterPluginCommands() {
  const PackageInfo& package = context_.package;
  // Version 1, 4, 0 with the pre-release "beta" gives "1.4.0-beta"; with an empty one, "1.4.0".
  const std::string version = std::to_string(package.version.major) + "." + std::to_string(package.version.minor) +
                              "." + std::to_string(package.version.patch) +
                              (package.version.pre.empty() ? "" : "-" + package.version.pre);
  bridge_.AddPluginCommand("plugin:app|version", [version](Invocation& call) { call.reply->Resolve(version); });
  bridge_.AddPluginCommand("plugin:app|name", [name = package.name](Invocation& call) { call.reply->Resolve(name); });
  bridge_.AddPluginCommand("plugin:app|identifier",
                           [id = context_.config.identifier](Invocation& call) { call.reply->Resolve(id); });

  bridge_.AddPluginCommand("plugin:event|listen", [this](Invocation& call) {
    auto event = ArgString(call, "event");
    if (!event.ok()) return call.reply->Reject(event.error().Text());
    auto handler = ArgInteger(call, "handler");
    if (!handler.ok()) return call.reply->Reject(handler.error().Text());
    WebWindow* window = FindWindow(call.source.window_label);
    if (!window) return call.reply->Reject("no window " + call.source.window_label);
    call.reply->Resolve(window->AddListener(*event, *handler));
  });
  bridge_.AddPluginCommand("plugin:event|unlisten", [this](Invocation& call) {
    auto event = ArgString(call, "event");
    if (!event.ok()) return call.reply->Reject(event.error().Text());
    auto id = ArgInteger(call, "eventId");
    if (!id.ok()) return call.reply->Reject(id.error().Text());
    // Removing a listener from a window that is already gone still resolves, as there is nothing
    // left to undo.
    if (WebWindow* window = FindWindow(call.source.window_label)) window->RemoveListener(*event, *id);
    call.reply->Resolve(nullptr);
  });
  bridge_.AddPluginCommand("plugin:event|emit", [this](Invocation& call) {
    auto event = ArgString(call, "event");
    if (!event.ok()) return call.reply->Reject(event.error().Text());
    const auto payload = call.args.find("payload");
    // A call without a payload sends null. The event goes to listeners in all windows, the calling
    // one included.
    EmitAll(*event, payload == call.args.end() ? Json(nullptr) : *payload);
    call.reply->Resolve(nullptr);
  });

  // Window commands act on the calling window.
  bridge_.AddPluginCommand("plugin:window|show", [this](Invocation& call) {
    if (WebWindow* window = FindWindow(call.source.window_label)) window->Show();
    call.reply->Resolve(nullptr);
  });
  bridge_.AddPluginCommand("plugin:window|set_focus", [this](Invocation& call) {
    if (WebWindow* window = FindWindow(call.source.window_label)) window->Focus();
    call.reply->Resolve(nullptr);
  });
  bridge_.AddPluginCommand("plugin:window|is_visible", [this](Invocation& call) {
    WebWindow* window = FindWindow(call.source.window_label);
    call.reply->Resolve(window && window->Visible());
  });

  // Addresses open in the desktop's default handler, given as one argument;
  // only those in the opener's scope.
  bridge_.AddPluginCommand("plugin:opener|open_url", [this](Invocation& call) {
    auto url = ArgString(call, "url");
    if (!url.ok()) return call.reply->Reject(url.error().Text());
    const GrantScope* scope = bridge_.authority().GlobalScope("opener");
    // An opener without a scope refuses every address, so the command opens nothing until a
    // permission adds patterns.
    if (!scope || !UrlInScope(*scope, *url)) {
      return call.reply->Reject("Not allowed to open url " + *url);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
      // The text is copied together before the error that owns the message is freed.
      std::string text = "Failed to open url " + *url + ": " + error->message;
      g_error_free(error);
      return call.reply->Reject(text);
    }
    call.reply->Resolve(nullptr);
  });
}

void RetireLegacyAutostart() {
  const std::string path = LegacyAutostartPath();
  auto present = LegacyAutostartPresent(path);
  // A failed check is treated like an absent entry, and a failed removal is only logged, so
  // neither stops the set-up.
  if (!present.ok() || !*present) return;
  if (quorlane::Error err = RemoveLegacyAutostart(path)) {
    std::fprintf(stderr, "retire the login-item registration: %s\n", err.Text().c_str());
    return;
  }
  std::fprintf(stderr, "retired the login-item registration left by 开机启动\n");
}

}  // namespace tamrik
