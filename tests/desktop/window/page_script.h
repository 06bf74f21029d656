// Runs an async function body in a web view's page; the caller waits for
// `done` in its own way (the result is its JSON text, or the script error).
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace tamrik {

struct PageScriptResult {
  bool done = false;
  std::string json;
};

inline void StartPageScript(WebKitWebView* view, const std::string& body, PageScriptResult* out) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* o = static_cast<PageScriptResult*>(p);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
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
      out);
}

}  // namespace tamrik
