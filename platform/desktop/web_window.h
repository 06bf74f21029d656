// A top-level window with one web view. The main window's view serves the
// embedded front end on the application's own URI scheme, keeps its pages
// on that origin and carries the page bridge.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "desktop/src/lib/app_config.h"
#include "desktop/src/lib/asset_store.h"
#include "desktop/src/lib/bridge.h"

namespace tamrik {

// True for addresses of the application's own origin, tamrik://localhost.
bool IsAppUri(const std::string& uri);

// The process's web context: the asset scheme and the persistent website
// data (local storage) below `data_dir` and `cache_dir`.
class WebContext {
 public:
  WebContext(const AssetStore& assets, const std::string& data_dir, const std::string& cache_dir);
  ~WebContext();
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;
  WebKitWebContext* get() const { return context_; }

 private:
  static void ServeRequest(WebKitURISchemeRequest* request, gpointer self);
  const AssetStore& assets_;
  WebKitWebContext* context_;
};

class WebWindow {
 public:
  // Receives each page call with its text and the reply that settles it.
  using MessageHandler = std::function<void(WebWindow& window, const std::string& message, std::shared_ptr<Reply>)>;

  // With a handler the view carries the page bridge; without one it has none.
  WebWindow(WebContext& context, const WindowConfig& config, const std::uint8_t* icon_rgba, int icon_size,
            MessageHandler on_message);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void Load(const std::string& uri);
  void Show();
  void Hide();
  void Focus();
  void Unminimize();
  bool Visible() const;

  // Runs a script in the page; its result is not awaited.
  void RunScript(const std::string& script);

  // The call source of the current page, for the access check.
  CallSource Source() const;
  std::string Uri() const;
  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }

  // Replaces closing by `on_close` (the main window hides instead).
  void InterceptClose(std::function<void()> on_close) { on_close_ = std::move(on_close); }

  // Event listeners the page registered, by event name; cleared whenever a
  // new page is committed.
  // `handler` is the page's own id of its callback; the result is the
  // listener's id for unlistening.
  std::int64_t AddListener(const std::string& event, std::int64_t handler);
  void RemoveListener(const std::string& event, std::int64_t id);
  // The page's callback ids for `event`.
  std::vector<std::int64_t> Listeners(const std::string& event) const;

 private:
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  MessageHandler on_message_;
  std::function<void()> on_close_;
  std::map<std::string, std::map<std::int64_t, std::int64_t>> listeners_;
  std::int64_t next_listener_ = 1;
};

}  // namespace tamrik
