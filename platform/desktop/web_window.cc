/*
 * Hosts web pages in GTK windows and links the application's own pages to native code. WebContext
 * answers requests for the application's scheme from the asset store; WebWindow wraps one web view
 * created in that context. With a message handler the window also gets the bridge script: a page's
 * message reaches OnScriptMessage, goes to on_message_ with a Reply, and the answer returns to the
 * page on the main context. Callbacks carry bare pointers to both classes, so a WebContext must
 * outlive its windows, and a WebWindow must not move.
 */
#include "platform/desktop/web_window.h"

#include <cstdio>

#include "platform/desktop/bridge_script.h"

namespace tamrik {
namespace {

// File drags offer the "text/uri-list" target. The list belongs to the drag context and is not
// freed; each name is a copy that is.
bool HasUriList(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uri_list) return true;
  }
  return false;
}

// Pages may stay on their own origin, or on the blank documents that
// inherit it.
bool NavigationAllowed(const std::string& uri) {
  return IsAppUri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

const char* TerminationReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was terminated";
  }
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
};

}  // namespace

// Compares the parsed parts rather than a text prefix, which a longer host name would also match.
// Port -1 means that none is given, so the right host with ":80" is refused, as are user info and
// text that does not parse.
bool IsAppUri(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const bool own = g_strcmp0(g_uri_get_scheme(parsed), kAppScheme) == 0 &&
                   g_strcmp0(g_uri_get_host(parsed), kAppHost) == 0 && g_uri_get_userinfo(parsed) == nullptr &&
                   g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return own;
}

WebContext::WebContext(const AssetStore& assets, const std::string& data_dir, const std::string& cache_dir)
    : assets_(assets) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, kAppScheme, &WebContext::ServeRequest, this, nullptr);
}

WebContext::~WebContext() { g_object_unref(context_); }

// Finishes the request exactly once on each path: with an error for a foreign address or an asset
// that cannot be served, else with a response.
void WebContext::ServeRequest(WebKitURISchemeRequest* request, gpointer self) {
  const auto* context = static_cast<WebContext*>(self);
  if (!IsAppUri(webkit_uri_scheme_request_get_uri(request))) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto served = context->assets_.Serve(webkit_uri_scheme_request_get_path(request));
  if (!served.ok()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().Text().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Moved to the heap because WebKit may read the stream after this function returns; the GBytes
  // free function deletes the string with the last reference.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Text kinds get a charset: "text/html" becomes "text/html; charset=utf-8", while "image/png"
  // stays as it is.
  const std::string type = served->content_type.starts_with("text/") || served->content_type == "application/json" ||
                                   served->content_type == "image/svg+xml"
                               ? served->content_type + "; charset=utf-8"
                               : served->content_type;
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  // The response takes ownership of the headers, hence no unref for them below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebWindow::WebWindow(WebContext& context, const WindowConfig& config, const std::uint8_t* icon_rgba, int icon_size,
                     MessageHandler on_message)
    : label_(config.label), on_message_(std::move(on_message)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Adds a reference to the one GTK holds on a toplevel, so window_ stays a valid pointer after
  // the widget is destroyed, until the destructor's unref.
  g_object_ref_sink(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  // Both size hints are passed in any case, so a missing maximum becomes G_MAXINT, in effect no
  // limit.
  limits.max_width = config.max_width.value_or(G_MAXINT);
  limits.max_height = config.max_height.value_or(G_MAXINT);
  gtk_window_set_geometry_hints(window, nullptr, &limits, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_accept_focus(window, config.focus);
  if (icon_rgba) {
    // The pixbuf does not copy the pixels, so icon_rgba must stay valid while the window uses the
    // icon.
    GdkPixbuf* view = gdk_pixbuf_new_from_data(icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon_size, icon_size,
                                               icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(window, view);
    g_object_unref(view);
  }
  if (!config.maximizable) {
    // Take the maximise function and button away from the frame.
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       // The GdkWindow exists only once the widget is realized, so the change
                       // waits for that signal.
                       GdkWindow* gdk = gtk_widget_get_window(w);
                       // Listed explicitly: window managers differ on "all but".
                       gdk_window_set_functions(
                           gdk, GdkWMFunction(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
                       gdk_window_set_decorations(
                           gdk, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_RESIZEH | GDK_DECOR_TITLE |
                                                GDK_DECOR_MENU | GDK_DECOR_MINIMIZE));
                     }),
                     nullptr);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<WebWindow*>(self);
                     // Without on_close_ GTK destroys the window; with it, TRUE keeps the window
                     // and leaves the next step to the callback.
                     if (!w->on_close_) return FALSE;
                     w->on_close_();
                     return TRUE;
                   }),
                   this);

  content_ = webkit_user_content_manager_new();
  if (on_message_) {
    // Runs before the page's own scripts, so they find the bridge in place, and only in the top
    // frame.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive unheard. The signal's
    // detail and the registered name must be the same.
    g_signal_connect(content_, "script-message-with-reply-received::tamrik", G_CALLBACK(&WebWindow::OnScriptMessage),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "tamrik", nullptr);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.javascript);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The application's own page is small and mostly still: painting its
  // changed parts on the CPU and handing the window a bitmap costs a few
  // milliseconds a frame, where the GL compositor redraws every layer of
  // the window each frame (and, without a GPU, does so in Mesa's software
  // rasterizer at many times the cost). Windows showing other sites keep
  // WebKit's default.
  if (on_message_)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::OnDecidePolicy), this);
  // New windows are refused, whatever asks for them.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // Dropped files are refused; the page never sees them.
  g_signal_connect(view_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) -> gboolean {
                     // Other drags, such as text within the page, go on to WebKit's own handler.
                     if (!HasUriList(ctx)) return FALSE;
                     gdk_drag_status(ctx, GdkDragAction(0), time);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) -> gboolean {
                     if (!HasUriList(ctx)) return FALSE;
                     gtk_drag_finish(ctx, FALSE, FALSE, time);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // At commit the new document replaces the old one, whose handler ids mean
                     // nothing any more. Earlier load events come while the old page still runs
                     // and may need its listeners.
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       static_cast<WebWindow*>(self)->listeners_.clear();
                     }
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     auto* w = static_cast<WebWindow*>(self);
                     std::fprintf(stderr, "window %s: web process %s\n", w->label_.c_str(), TerminationReason(reason));
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

WebWindow::~WebWindow() {
  // Handlers go first: destroying the widgets can emit signals, which would otherwise call into an
  // object being torn down.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(content_);
}

// TRUE means that the decision is made here, FALSE leaves it to WebKit's default. A navigation is
// stopped only in a window with the bridge whose target fails NavigationAllowed: there
// "about:blank" passes, while a page on a foreign host is logged and ignored. A missing address
// counts as empty and is blocked.
gboolean WebWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Windows without the bridge (a support page) may go where their page goes.
  if (!window->on_message_ || NavigationAllowed(uri ? uri : "")) return FALSE;
  std::fprintf(stderr, "window %s: blocked navigation to %s\n", window->label_.c_str(), uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// TRUE tells WebKit that the reply is taken care of, even when the answer comes after the return.
// `settle` uses up the two references taken below, so it must run exactly once.
gboolean WebWindow::OnScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  JSCContext* context = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // The reply may come from any thread; it is always sent on the UI thread.
  auto settle = [reply, context](bool ok, const Json& result) {
    // Written around the result's text: a reply may be large (a thousand
    // connections), and copying it into an envelope object first would
    // build the whole tree twice.
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    // Invalid UTF-8 becomes the replacement character instead of an exception, and control
    // characters are escaped, so c_str() below sees the whole text. A result of 5 gives
    // {"ok":true,"value":5}.
    text += result.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '}';
    auto* pending = new PendingReply{reply, context, std::move(text)};
    // Runs the callback at once when the caller can take the default context, as on the UI thread,
    // and queues it there otherwise.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<PendingReply*>(data);
          JSCValue* text = jsc_value_new_string(p->context, p->text.c_str());
          webkit_script_message_reply_return_value(p->reply, text);
          g_object_unref(text);
          webkit_script_message_reply_unref(p->reply);
          g_object_unref(p->context);
          delete p;
          return G_SOURCE_REMOVE;
        },
        pending);
  };
  auto settle_once = std::make_shared<Reply>(settle);
  if (!jsc_value_is_string(value)) {
    settle_once->Reject("invalid bridge message");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  window->on_message_(*window, message, std::move(settle_once));
  return TRUE;
}

void WebWindow::Load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }
void WebWindow::Show() { gtk_widget_show(window_); }
void WebWindow::Hide() { gtk_widget_hide(window_); }
void WebWindow::Focus() { gtk_window_present(GTK_WINDOW(window_)); }
void WebWindow::Unminimize() { gtk_window_deiconify(GTK_WINDOW(window_)); }
// GTK's flag follows show and hide, so a minimised window still counts as visible.
bool WebWindow::Visible() const { return gtk_widget_get_visible(window_); }

// Returns before the script's outcome is known; with no callback, its result and exceptions are
// dropped.
void WebWindow::RunScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::string WebWindow::Uri() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

// A snapshot: `local` is judged from the address at this moment, so it must be taken anew after a
// navigation. The window has one web view, hence one label for both fields.
CallSource WebWindow::Source() const {
  CallSource source;
  source.window_label = label_;
  source.webview_label = label_;
  source.page_url = Uri();
  source.local = IsAppUri(source.page_url);
  return source;
}

// Ids come from one counter for all events, which the clearing at a page commit does not reset, so
// an old page's late RemoveListener cannot hit a new listener.
std::int64_t WebWindow::AddListener(const std::string& event, std::int64_t handler) {
  const std::int64_t id = next_listener_++;
  listeners_[event][id] = handler;
  return id;
}

void WebWindow::RemoveListener(const std::string& event, std::int64_t id) {
  if (auto found = listeners_.find(event); found != listeners_.end()) found->second.erase(id);
}

// Returns a copy, so the caller can go through it while listeners are added or removed.
std::vector<std::int64_t> WebWindow::Listeners(const std::string& event) const {
  const auto found = listeners_.find(event);
  std::vector<std::int64_t> handlers;
  if (found == listeners_.end()) return handlers;
  for (const auto& [id, handler] : found->second) handlers.push_back(handler);
  return handlers;
}

}  // namespace tamrik
