#include "shell/app.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "assets.h"
#include "shell/plugins.h"
#include "shell/scripts.h"

namespace quorbelin::desktop::shell {

namespace {

constexpr const char* kWorld = "quorbelin";
constexpr const char* kHandler = "quorbelin";
constexpr const char* kProbeHandler = "quorbelinProbe";
constexpr const char* kUriList = "text/uri-list";

// Runs a std::function on the main loop's thread: now when already there, else as soon as the loop
// gets to it. (g_main_context_invoke would run it on the calling thread whenever the loop is not
// running, which must never happen to GTK or WebKit calls.)
void invoke_on_main(std::function<void()> task) {
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers a URI scheme request with the bytes, or with an error when there are none. Main thread.
void finish_request(WebKitURISchemeRequest* request, std::optional<std::string> body, const std::string& content_type,
                    const std::string& policy, const std::string& error) {
  if (!body) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, error.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GtkFileFilter* make_filter(const FileFilter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const std::string& ext : f.extensions) {
    // GTK's patterns are case-sensitive; "png" matches "*.[pP][nN][gG]".
    std::string pattern = "*.";
    for (char c : ext) {
      if (std::isalpha(static_cast<unsigned char>(c)))
        pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(c)), static_cast<char>(std::toupper(c)));
      else
        pattern += c;
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  return filter;
}

}  // namespace

struct App::Impl final : Platform {
  App* app = nullptr;
  config::AppContext context;
  Options options;
  Router router;
  std::function<Status(App&)> setup;
  std::vector<std::function<void(App&, const Page&)>> page_load;
  std::function<bool(App&)> close_requested;
  std::vector<std::function<void(App&)>> exiting;

  SharedState shared;
  PreviewScope previews;
  std::shared_ptr<std::atomic<Impl*>> live = std::make_shared<std::atomic<Impl*>>(this);
  std::shared_ptr<Outbox> outbox;
  std::unique_ptr<Services> services;
  // Last, so that it is the first to go: command bodies still running use everything above.
  ThreadPool pool{"shell-pool", 4, 64};
  std::atomic<bool> running{false};
  std::atomic<int> status{0};
  std::atomic<bool> restart{false};
  std::string appimage_at_start;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;

  // A file drag from outside the window, as far as it has come.
  struct Drag {
    bool active = false;
    bool entered = false;
    bool dropping = false;
    bool leave_pending = false;
    double x = 0, y = 0;
  } drag;

  Impl(App* owner, config::AppContext ctx, Options opts) : app(owner), context(std::move(ctx)), options(opts) {
    if (const char* appimage = std::getenv("APPIMAGE")) appimage_at_start = appimage;
    auto alive = live;
    outbox = std::make_shared<Outbox>([alive] {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* handle = static_cast<std::shared_ptr<std::atomic<Impl*>>*>(data);
            if (Impl* self = handle->get()->load()) self->flush();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<std::atomic<Impl*>>(alive),
          [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<Impl*>>*>(data); });
    });
  }

  ~Impl() override { live->store(nullptr); }

  // Hands everything queued for the page to it, as one script.
  void flush() {
    std::string script = outbox->take();
    if (script.empty() || view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        "quorbelin:event", nullptr, nullptr, nullptr);
  }

  double scale() const { return view ? gtk_widget_get_scale_factor(GTK_WIDGET(view)) : 1.0; }

  void emit_drag(const Json& payload) { outbox->event(kDragDropEvent, payload); }

  // ---- Page calls ---------------------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "A call must be JSON text");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw;
    g_free(raw);
    auto wire = parse_call(text);
    if (!wire) {
      // Errors travel inside the reply text; only a call without a readable id has nowhere to go.
      if (auto id = call_id(text)) {
        JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), reply_text(*id, std::unexpected(wire.error())).c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      } else {
        webkit_script_message_reply_return_error_message(reply, wire.error().c_str());
      }
      return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(self->view);
    Origin origin{.local = uri != nullptr && is_app_page(uri, self->options.dev_page)};

    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    uint64_t id = wire->id;
    Responder responder([reply, js, id](Answer answer) {
      std::string text = reply_text(id, answer);
      invoke_on_main([reply, js, text = std::move(text)] {
        JSCValue* result = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    Call call{
        .command = std::move(wire->cmd),
        .args = std::move(wire->args),
        .page = Page{std::string(config::kMainWindow.label), std::string(config::kMainWindow.label), self->outbox->page()},
        .responder = std::move(responder),
        .outbox = self->outbox,
    };
    dispatch(call, origin, *self, self->router);
    return TRUE;
  }

  static void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    fmt::print("first-paint-epoch-ms {}\n", text);
    std::fflush(stdout);
    g_free(text);
  }

  // ---- Serving ------------------------------------------------------------------------------

  static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    g_object_ref(request);
    auto provider = self->context.assets;
    // Decompressing happens on the pool, so that large files never hold up the window.
    self->pool.submit([request, path, provider] {
      auto served = provider ? provider->serve(path) : std::nullopt;
      std::string policy = served ? assets::content_security_policy(*provider, served->key) : "";
      invoke_on_main([request, served = std::move(served), policy = std::move(policy), path]() mutable {
        std::string type = served ? served->content_type : "";
        finish_request(request, served ? std::optional(std::move(served->body)) : std::nullopt, type, policy,
                       fmt::format("{} is not part of Quorbelin's interface", path));
        g_object_unref(request);
      });
    });
  }

  static void serve_preview(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string path = preview_path(webkit_uri_scheme_request_get_path(request));
    if (!self->previews.allowed(path)) {
      finish_request(request, std::nullopt, "", "", fmt::format("{} is not allowed for preview", path));
      return;
    }
    g_object_ref(request);
    self->pool.submit([request, path] {
      std::string body = read_whole_file(path);
      bool ok = !body.empty() || std::ifstream(path).good();
      std::string type = assets::content_type(path, body);
      invoke_on_main([request, body = std::move(body), ok, type, path]() mutable {
        finish_request(request, ok ? std::optional(std::move(body)) : std::nullopt, type, "",
                       fmt::format("{} cannot be read", path));
        g_object_unref(request);
      });
    });
  }

  // ---- Navigation ---------------------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                webkit_navigation_action_is_user_gesture(action);
    Navigation verdict = decide_navigation(uri ? uri : "", link, self->options.dev_page);
    if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (verdict == Navigation::OpenExternally) {
      if (auto opened = self->open_url(uri); !opened) g_warning("%s", opened.error().c_str());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->options.report_first_paint) {
      static constexpr const char* kNames[] = {"started", "redirected", "committed", "finished"};
      fmt::print("load-{}-epoch-ms {}\n", kNames[event], g_get_real_time() / 1000);
      std::fflush(stdout);
    }
    if (event != WEBKIT_LOAD_STARTED) return;
    self->outbox->new_page();
    Page page{std::string(config::kMainWindow.label), std::string(config::kMainWindow.label), self->outbox->page()};
    for (auto& hook : self->page_load) hook(*self->app, page);
  }

  static gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_CRASHED || reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
      g_warning("the interface's web process ended unexpectedly; reloading the page");
      webkit_web_view_reload(view);
    }
    return TRUE;
  }

  // ---- File drags ---------------------------------------------------------------------------

  bool foreign_file_drag(GtkWidget* widget, GdkDragContext* context) const {
    if (gtk_drag_get_source_widget(context) == widget) return false;  // the page's own drags stay the page's
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      bool uris = g_strcmp0(name, kUriList) == 0;
      g_free(name);
      if (uris) return true;
    }
    return false;
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->drag.active && !self->foreign_file_drag(widget, context)) return FALSE;
    self->drag.leave_pending = false;
    self->drag.x = x * self->scale();
    self->drag.y = y * self->scale();
    if (!self->drag.active) {
      self->drag = Drag{.active = true, .x = self->drag.x, .y = self->drag.y};
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);  // "enter" on arrival
    } else if (self->drag.entered) {
      self->emit_drag(drag_over(self->drag.x, self->drag.y));
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->drag.active) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also sends a leave just before a drop; the leave only counts when no drop follows.
    self->drag.leave_pending = true;
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          if (self->drag.leave_pending && !self->drag.dropping) {
            if (self->drag.entered) self->emit_drag(drag_leave());
            self->drag = Drag{};
          }
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->drag.active) return FALSE;
    self->drag.dropping = true;
    self->drag.leave_pending = false;
    self->drag.x = x * self->scale();
    self->drag.y = y * self->scale();
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->drag.active) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");  // never let the view load the files
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u != nullptr; ++u)
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      g_strfreev(uris);
    }
    if (self->drag.dropping) {
      self->emit_drag(drag_drop(paths, self->drag.x, self->drag.y));
      gtk_drag_finish(context, TRUE, FALSE, time);
      self->drag = Drag{};
    } else if (!self->drag.entered) {
      self->drag.entered = true;
      self->emit_drag(drag_enter(paths, self->drag.x, self->drag.y));
    }
  }

  // ---- Window -------------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->close_requested && self->close_requested(*self->app)) {
      gtk_widget_hide(widget);
      return TRUE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    if (self->running) gtk_main_quit();  // the last window is gone
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
    const auto& v = self->context.package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
  }

  void build() {
    web_context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    std::string app_scheme(config::kAppScheme), preview_scheme(config::kPreviewScheme);
    webkit_web_context_register_uri_scheme(web_context, app_scheme.c_str(), serve_app, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context, preview_scheme.c_str(), serve_preview, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, preview_scheme.c_str());
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::quorbelin", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
    std::string allowed_pages = fmt::format("{}://{}/*", config::kAppScheme, config::kAppHost);
    std::string dev_pages = fmt::format("{}*", config::kDevPage);
    const char* allow_list[] = {allowed_pages.c_str(), options.dev_page ? dev_pages.c_str() : nullptr, nullptr};
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
    if (options.report_first_paint) {
      g_signal_connect(content, "script-message-received::quorbelinProbe", G_CALLBACK(on_probe_message), this);
      webkit_user_content_manager_register_script_message_handler_in_world(content, kProbeHandler, kWorld);
      WebKitUserScript* probe =
          webkit_user_script_new_for_world(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, probe);
      webkit_user_script_unref(probe);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (self->window != nullptr) gtk_widget_destroy(GTK_WIDGET(self->window));
                     }),
                     this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    // Loading starts the web and network processes, which then come up while the window is made.
    // Nothing of the page runs before the loop does, so set-up still comes first for the page.
    load_page();

    const config::WindowConfig& w = context.main_window;
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, std::string(w.title).c_str());
    gtk_window_set_default_size(window, w.width, w.height);
    gtk_window_set_resizable(window, w.resizable);
    gtk_window_set_decorated(window, w.decorated);
    GdkGeometry limits{};
    limits.min_width = w.min_width;
    limits.min_height = w.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(view), w.min_width, w.min_height);
    if (!context.icon.rgba.empty()) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 context.icon.width, context.icon.height, context.icon.width * 4,
                                                 nullptr, nullptr);
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(GTK_WIDGET(window));
    if (w.focused) gtk_window_present(window);
  }

  void load_page() {
    std::string page = options.dev_page ? std::string(config::kDevPage)
                                        : fmt::format("{}://{}/{}", config::kAppScheme, config::kAppHost,
                                                      context.main_window.page);
    webkit_web_view_load_uri(view, page.c_str());
  }

  void restart_process() {
    std::string cmdline = read_whole_file("/proc/self/cmdline");
    std::vector<std::string> args;
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    std::string program = appimage_at_start;
    if (program.empty()) {
      gchar* self_exe = g_file_read_link("/proc/self/exe", nullptr);
      program = self_exe ? self_exe : (args.empty() ? "" : args[0]);
      g_free(self_exe);
    }
    if (args.empty()) args.push_back(program);
    args[0] = program;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
      fmt::print(stderr, "failed to restart app: {}\n", error->message);
      g_error_free(error);
    }
  }

  // ---- Platform -----------------------------------------------------------------------------

  void message(const MessageDialog& d, std::function<void(bool)> done) override {
    GtkMessageType type = d.kind == "warning" ? GTK_MESSAGE_WARNING
                          : d.kind == "error" ? GTK_MESSAGE_ERROR
                                              : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", d.message.c_str());
    if (d.title) gtk_window_set_title(GTK_WINDOW(dialog), d.title->c_str());
    GtkDialog* box = GTK_DIALOG(dialog);
    if (d.buttons == "yesNo") {
      gtk_dialog_add_button(box, d.cancel_label ? d.cancel_label->c_str() : "_No", GTK_RESPONSE_NO);
      gtk_dialog_add_button(box, d.ok_label ? d.ok_label->c_str() : "_Yes", GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(box, GTK_RESPONSE_YES);
    } else if (d.buttons == "okCancel") {
      gtk_dialog_add_button(box, d.cancel_label ? d.cancel_label->c_str() : "_Cancel", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(box, d.ok_label ? d.ok_label->c_str() : "_OK", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(box, GTK_RESPONSE_OK);
    } else {
      gtk_dialog_add_button(box, d.ok_label ? d.ok_label->c_str() : "_OK", GTK_RESPONSE_OK);
    }
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
          (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
          gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  using PathsDone = std::function<void(std::optional<std::vector<std::string>>)>;

  // Runs a native file chooser; `done` gets the chosen paths, or nothing when cancelled.
  void choose(GtkFileChooserAction action, const std::optional<std::string>& title,
              const std::optional<std::string>& default_path, const std::vector<FileFilter>& filters, bool multiple,
              PathsDone done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, window, action,
                                                                nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (default_path && !default_path->empty()) {
      std::filesystem::path p(*default_path);
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      } else {
        gtk_file_chooser_set_filename(fc, p.c_str());
      }
    }
    for (const FileFilter& f : filters) gtk_file_chooser_add_filter(fc, make_filter(f));
    auto* callback = new PathsDone(std::move(done));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
          std::optional<std::vector<std::string>> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            chosen.emplace();
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
            for (GSList* n = names; n != nullptr; n = n->next) chosen->emplace_back(static_cast<char*>(n->data));
            g_slist_free_full(names, g_free);
          }
          (*static_cast<PathsDone*>(data))(std::move(chosen));
          g_object_unref(native);
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<PathsDone*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  void open(const OpenDialog& d, PathsDone done) override {
    choose(d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, d.title,
           d.default_path, d.filters, d.multiple, std::move(done));
  }

  void save(const SaveDialog& d, std::function<void(std::optional<std::string>)> done) override {
    choose(GTK_FILE_CHOOSER_ACTION_SAVE, d.title, d.default_path, d.filters, false,
           [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
             done(paths && !paths->empty() ? std::optional((*paths)[0]) : std::nullopt);
           });
  }

  Status open_url(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string message = fmt::format("Could not open {}: {}", url, error->message);
    g_error_free(error);
    return fail(message);
  }

  Status reveal(const std::string& path) override {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return fail(fmt::format("Could not open {}: not an absolute path", path));
    std::string file_uri = uri;
    g_free(uri);
    // The file manager's ShowItems selects the file in its folder; without a file manager on the
    // session bus, the folder opens with the desktop's default program.
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    auto* folder = new std::string(parent.string());
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", file_uri.c_str());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    auto open_folder = [](const std::string& folder) {
      if (gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr)) {
        g_app_info_launch_default_for_uri(folder_uri, nullptr, nullptr);
        g_free(folder_uri);
      }
    };
    if (bus == nullptr) {
      g_variant_builder_clear(&items);
      open_folder(*folder);
      delete folder;
      return {};
    }
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* folder = static_cast<std::string*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
          } else {
            g_error_free(error);
            if (gchar* folder_uri = g_filename_to_uri(folder->c_str(), nullptr, nullptr)) {
              g_app_info_launch_default_for_uri(folder_uri, nullptr, nullptr);
              g_free(folder_uri);
            }
          }
          delete folder;
        },
        folder);
    g_object_unref(bus);
    return {};
  }

  std::optional<Json> window_query(std::string_view command) override {
    if (window == nullptr) return std::nullopt;
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    int scale_factor = gtk_widget_get_scale_factor(widget);
    auto size = [&](int w, int h) {
      Json s = Json::object();
      s["width"] = w * scale_factor;
      s["height"] = h * scale_factor;
      return s;
    };
    auto point = [&](int x, int y) {
      Json p = Json::object();
      p["x"] = x * scale_factor;
      p["y"] = y * scale_factor;
      return p;
    };
    if (command == "title") return Json(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
    if (command == "scale_factor") return Json(static_cast<double>(scale_factor));
    if (command == "is_maximized") return Json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (command == "is_minimized") return Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (command == "is_fullscreen") return Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (command == "is_focused") return Json(gtk_window_is_active(window) != FALSE);
    if (command == "is_visible") return Json(gtk_widget_get_visible(widget) != FALSE);
    if (command == "is_decorated") return Json(gtk_window_get_decorated(window) != FALSE);
    if (command == "is_resizable") return Json(gtk_window_get_resizable(window) != FALSE);
    if (command == "is_enabled") return Json(gtk_widget_get_sensitive(widget) != FALSE);
    if (command == "is_always_on_top") return Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable") return Json(true);
    if (command == "inner_size") {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(view), &a);
      return size(a.width, a.height);
    }
    if (command == "outer_size") {
      int w = 0, h = 0;
      gtk_window_get_size(window, &w, &h);
      return size(w, h);
    }
    if (command == "inner_position" || command == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(window, &x, &y);
      return point(x, y);
    }
    if (command == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return Json(dark ? "dark" : "light");
    }
    return std::nullopt;
  }

  std::string shell_version() override {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  }
};

App::App(config::AppContext context, Options options)
    : impl_(std::make_unique<Impl>(this, std::move(context), options)) {
  impl_->services = std::make_unique<Services>(Services{
      .pool = impl_->pool,
      .state = impl_->shared,
      .previews = impl_->previews,
      .outbox = impl_->outbox,
      .exit = [this](int status) { exit(status); },
      .request_restart = [this] { request_restart(); },
      .post = [this](std::function<void()> task) { return post(std::move(task)); },
      .webview_version = [this]() -> Result<std::string> { return impl_->shell_version(); },
  });
}

App::~App() {
  if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

void App::set_router(Router router) { impl_->router = std::move(router); }
void App::on_setup(std::function<Status(App&)> setup) { impl_->setup = std::move(setup); }
void App::on_page_load(std::function<void(App&, const Page&)> started) { impl_->page_load.push_back(std::move(started)); }
void App::on_close_requested(std::function<bool(App&)> refuse) { impl_->close_requested = std::move(refuse); }
void App::on_exit(std::function<void(App&)> exiting) { impl_->exiting.push_back(std::move(exiting)); }

int App::run() {
  if (impl_->options.report_first_paint) fmt::print("run-epoch-ms {}\n", g_get_real_time() / 1000);
  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print(stderr, "error while building Quorbelin: no display is available\n");
    return 101;
  }
  if (impl_->options.report_first_paint) fmt::print("toolkit-epoch-ms {}\n", g_get_real_time() / 1000);
  impl_->build();
  if (impl_->options.report_first_paint) fmt::print("window-epoch-ms {}\n", g_get_real_time() / 1000);
  if (impl_->setup) {
    // The set-up step reports its own failure (through the panic hook).
    if (auto ready = impl_->setup(*this); !ready) return 1;
  }
  impl_->running = true;
  if (impl_->window != nullptr) gtk_main();
  impl_->running = false;
  for (auto& hook : impl_->exiting) hook(*this);
  if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
  if (impl_->restart) impl_->restart_process();
  return impl_->status;
}

void App::emit(std::string_view event, const Json& payload) { impl_->outbox->event(event, payload); }

void App::exit(int status) {
  impl_->status = status;
  invoke_on_main([live = impl_->live] {
    Impl* self = live->load();
    if (self && self->running) gtk_main_quit();
  });
}

void App::request_restart() {
  impl_->restart = true;
  exit(0);
}

bool App::post(std::function<void()> task) {
  if (!impl_->running) return false;
  invoke_on_main(std::move(task));
  return true;
}

PreviewScope& App::preview_scope() { return impl_->previews; }
SharedState& App::state() { return impl_->shared; }
ThreadPool& App::pool() { return impl_->pool; }
Services& App::services() { return *impl_->services; }
const config::AppContext& App::context() const { return impl_->context; }
GtkWindow* App::main_window() const { return impl_->window; }
WebKitWebView* App::main_webview() const { return impl_->view; }

void App::show_main_window() {
  if (impl_->window == nullptr) return;
  gtk_widget_hide(GTK_WIDGET(impl_->window));
  gtk_widget_show(GTK_WIDGET(impl_->window));
  gtk_window_present(impl_->window);
}

void App::hide_main_window() {
  if (impl_->window != nullptr) gtk_widget_hide(GTK_WIDGET(impl_->window));
}

}  // namespace quorbelin::desktop::shell
