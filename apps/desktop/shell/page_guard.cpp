// The page guard: a WebKit extension that runs inside each web process of the window and is the only
// way between the page and the window shell.
//
// The page shows content it did not write (Markdown, diagrams, HTML of agents in frames). Any frame
// whose script can reach the page's own document (a frame of the same origin: `srcdoc` without a
// sandbox or with allow-same-origin, a blob: or about:blank frame) can run code as the page itself,
// so the guard keeps the bridge only for a document that has never held such a frame:
//
// - The relay script of the interface runs in an isolated script world of the main frame that only
//   this guard uses; its message handler is a native function here. Frames never get it.
// - Each frame's script world is checked when WebKit first gives it a window object, before any of
//   its scripts run. A frame that can reach the main frame's document marks that document refused:
//   from then on its calls are rejected here, answers still on the way are dropped, and window
//   events and channel messages are no longer handed to it. Only a new document (a reload) is
//   served again, and the frame and anything it left behind are gone with the old one.
// - Answers, events and channel messages reach the page only through this process, checked at the
//   moment they would be handed over.
//
// It runs in WebKit's web process, so it uses WebKit and GLib only, nothing of the application.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shell/bridge.h"

namespace {

namespace bridge = quorbelin::desktop::shell::bridge;

// The property of the bridge world's global object that names the document it belongs to.
constexpr const char* kDocumentMark = "__quorbelinDocument";

// The relay's handler: `postMessage(text)` gives a promise of the reply text. Promises are settled
// from a timer task, so that the page's reactions to them run at once, as after any task.
constexpr const char* kHandlerGlue =
    "(post) => {"
    "  const later = (settle) => (value) => setTimeout(() => settle(value), 0);"
    "  const quorbelin = Object.freeze({"
    "    postMessage: (text) => new Promise((resolve, reject) => post(text, later(resolve), later(reject))),"
    "  });"
    "  return Object.freeze({ webkit: Object.freeze({ messageHandlers: Object.freeze({ quorbelin }) }) });"
    "}";

// Whether a frame's script can reach the main frame's document; evaluated in the frame's own world
// before any of its scripts ran.
constexpr const char* kReachesTop =
    "(() => { try { return typeof top.document === 'object' && top.document !== null; } catch (e) { return false; } })()";

struct Settings {
  std::string relay;
  std::vector<std::string> app_pages;  // address prefixes of the application's own pages
  WebKitScriptWorld* world = nullptr;  // the bridge's isolated world
} settings;

struct Document {
  uint64_t id = 0;
  bool served = false;   // one of the application's pages
  bool refused = false;  // a frame in it could reach it: nothing more is exchanged
  bool closed = false;   // the main frame shows another document now
};

struct PageState {
  std::shared_ptr<Document> current;
  uint64_t next_id = 1;
};

bool is_app_page(const char* uri) {
  // An artifact's frame runs an agent's scripts: no relay there, even as the top document.
  if (uri == nullptr || bridge::is_artifact_frame_address(uri)) return false;
  for (const std::string& prefix : settings.app_pages)
    if (std::strncmp(uri, prefix.c_str(), prefix.size()) == 0) return true;
  return false;
}

// The page's main frame. WebKit marks the call deprecated because with site isolation a page's main
// frame may live in another process; this window never loads another site, so it is always here.
WebKitFrame* main_frame(WebKitWebPage* page) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
}

PageState& state_of(WebKitWebPage* page) {
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "quorbelin-page-state"));
  if (state == nullptr) {
    state = new PageState;
    g_object_set_data_full(G_OBJECT(page), "quorbelin-page-state", state,
                           [](gpointer data) { delete static_cast<PageState*>(data); });
  }
  return *state;
}

void report_exception(JSCContext* context, const char* what) {
  if (JSCException* exception = jsc_context_get_exception(context)) {
    char* report = jsc_exception_report(exception);
    g_printerr("quorbelin page guard: %s: %s\n", what, report);
    g_free(report);
    jsc_context_clear_exception(context);
  }
}

// ---- Calls ---------------------------------------------------------------------------------------

struct Pending {
  std::shared_ptr<Document> document;
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(JSCValue* function, const char* text) {
  JSCValue* result = jsc_value_function_call(function, G_TYPE_STRING, text, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  const Document& document = *pending->document;
  if (document.closed) {
    // The page that asked is gone; nothing of the answer goes anywhere.
  } else if (document.refused) {
    settle(pending->reject, bridge::kRefusedSentence);
  } else if (reply != nullptr) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
      settle(pending->resolve, g_variant_get_string(parameters, nullptr));
    else
      settle(pending->reject, "The window shell gave no answer");
  } else {
    settle(pending->reject, error != nullptr ? error->message : "The window shell gave no answer");
  }
  if (reply != nullptr) g_object_unref(reply);
  if (error != nullptr) g_error_free(error);
  g_object_unref(pending->resolve);
  g_object_unref(pending->reject);
}

struct CallSite {
  WebKitWebPage* page;
  std::weak_ptr<Document> document;
};

void post_call(JSCValue* text, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* site = static_cast<CallSite*>(data);
  std::shared_ptr<Document> document = site->document.lock();
  if (!document || document->closed || document->refused) return settle(reject, bridge::kRefusedSentence);
  if (!jsc_value_is_string(text)) return settle(reject, "A call must be JSON text");
  char* raw = jsc_value_to_string(text);
  WebKitUserMessage* message = webkit_user_message_new(bridge::kCall, g_variant_new_string(raw));
  g_free(raw);
  auto* pending = new Pending{document, JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  webkit_web_page_send_message_to_view(site->page, message, nullptr, on_reply, pending);
}

// Gives the document's bridge world the relay, with the native handler as its only way out.
void install_relay(WebKitWebPage* page, JSCContext* context, const std::shared_ptr<Document>& document) {
  auto* site = new CallSite{page, document};
  JSCValue* post = jsc_value_new_function(context, "post", G_CALLBACK(post_call), site,
                                          [](gpointer data) { delete static_cast<CallSite*>(data); }, G_TYPE_NONE, 3,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* glue = jsc_context_evaluate(context, kHandlerGlue, -1);
  JSCValue* shim = jsc_value_function_call(glue, JSC_TYPE_VALUE, post, G_TYPE_NONE);
  // The relay reads its handler from `window.webkit`; here `window` is the shim and nothing else.
  std::string wrapped = "(window) => {\n" + settings.relay + "\n}";
  JSCValue* relay = jsc_context_evaluate_with_source_uri(context, wrapped.c_str(), -1, "quorbelin://relay.js", 1);
  JSCValue* done = relay != nullptr ? jsc_value_function_call(relay, JSC_TYPE_VALUE, shim, G_TYPE_NONE) : nullptr;
  report_exception(context, "the relay did not start");
  for (JSCValue* value : {post, glue, shim, relay, done})
    if (value != nullptr) g_object_unref(value);
}

// The state of the document the main frame shows now; a new document gets its state (and, when it
// is one of the application's pages, the relay) here. Nothing for an older document.
std::shared_ptr<Document> current_document(WebKitWebPage* page) {
  PageState& state = state_of(page);
  WebKitFrame* main = main_frame(page);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(main, settings.world);
  std::shared_ptr<Document> document;
  JSCValue* mark = jsc_context_get_value(context, kDocumentMark);
  if (jsc_value_is_number(mark)) {
    auto id = static_cast<uint64_t>(jsc_value_to_double(mark));
    if (state.current && state.current->id == id) document = state.current;
  } else {
    if (state.current) state.current->closed = true;
    document = std::make_shared<Document>(Document{.id = state.next_id++, .served = is_app_page(webkit_frame_get_uri(main))});
    state.current = document;
    JSCValue* id = jsc_value_new_number(context, static_cast<double>(document->id));
    jsc_context_set_value(context, kDocumentMark, id);
    g_object_unref(id);
    if (document->served) install_relay(page, context, document);
  }
  g_object_unref(mark);
  g_object_unref(context);
  return document;
}

// ---- Frames --------------------------------------------------------------------------------------

bool reaches_top(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context(frame);
  JSCValue* value = jsc_context_evaluate(context, kReachesTop, -1);
  bool reaches = value != nullptr && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  jsc_context_clear_exception(context);
  g_object_unref(context);
  return reaches;
}

void on_window_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame)) {
    current_document(page);
    return;
  }
  if (!reaches_top(frame)) return;
  std::shared_ptr<Document> document = current_document(page);
  if (!document || !document->served || document->refused) return;
  document->refused = true;
  const char* uri = webkit_frame_get_uri(frame);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(bridge::kRefused, g_variant_new_string(uri ? uri : "")),
                                       nullptr, nullptr, nullptr);
}

// ---- Events and channel messages -----------------------------------------------------------------

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), bridge::kDeliver) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  std::shared_ptr<Document> document = current_document(page);
  if (!document || !document->served || document->refused) return TRUE;
  // In a task of its own, like any script the page gets from outside.
  std::string script = "setTimeout(() => {\n";
  script += g_variant_get_string(parameters, nullptr);
  script += "\n}, 0)";
  JSCContext* context = webkit_frame_get_js_context(main_frame(page));
  JSCValue* result = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
  if (result != nullptr) g_object_unref(result);
  report_exception(context, "a window event could not be delivered");
  g_object_unref(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  state_of(page);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

// Called by WebKit when it loads the module; the shell passes the relay's source and the address
// prefixes of the application's pages.
extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  auto* parameters = const_cast<GVariant*>(data);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sas)"))) {
    g_printerr("quorbelin page guard: started without its settings; the page gets no bridge\n");
    return;
  }
  const char* relay = nullptr;
  GVariantIter* pages = nullptr;
  g_variant_get(parameters, "(&sas)", &relay, &pages);
  settings.relay = relay;
  const char* prefix = nullptr;
  while (g_variant_iter_next(pages, "&s", &prefix)) settings.app_pages.emplace_back(prefix);
  g_variant_iter_free(pages);
  settings.world = webkit_script_world_new_with_name("quorbelin-bridge");
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
