#include "shell/app.h"

#include <fmt/format.h>
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "logging/core/log.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/file_drop.h"
#include "shell/main_loop.h"
#include "shell/notifications.h"
#include "shell/plugins.h"
#include "shell/schemes.h"
#include "shell/scripts.h"
#include "shell/tray.h"
#include "shell/window_queries.h"

namespace quorbelin::desktop::shell {

namespace {

constexpr std::string_view kTarget = "quorbelin_lib::shell";
constexpr const char* kProbeWorld = "quorbelin-probe";
constexpr const char* kProbeHandler = "quorbelinProbe";

// The sizes in which the window offers its icon; GTK 3 on X11 silently drops larger ones.
constexpr int kIconSizes[] = {256, 128, 64, 48, 32, 16};

// Answers at least this long hand the memory their building took back to the system.
constexpr size_t kLargeReply = size_t{1} << 20;

// The interface's window background ("--bg-app") of each theme.
constexpr const char* kDarkBackground = "#1e1f22";
constexpr const char* kLightBackground = "#f7f8fa";

void print_time(const char* step) {
  fmt::print("{}-epoch-ms {}\n", step, g_get_real_time() / 1000);
  std::fflush(stdout);
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The background of the stored theme; "system" follows the desktop's preference.
GdkRGBA theme_background(const std::string& theme) {
  bool dark = theme != "light";
  if (theme == "system") {
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                 nullptr);
    dark = prefer_dark || (name != nullptr && g_str_has_suffix(name, "-dark"));
    g_free(name);
  }
  GdkRGBA color;
  gdk_rgba_parse(&color, dark ? kDarkBackground : kLightBackground);
  return color;
}

// Scrolling areas (the transcript, the sidebar, the panels) are scrolled by the page's thread and painted
// into the window's own layer. Scrolled by WebKit's scrolling thread, each one becomes a composited layer
// with tiles painted beyond what shows, about 30 MiB of the web process for a workspace window; the page
// looks the same either way.
void paint_scrolling_areas_in_window_layer(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "AsyncOverflowScrolling") == 0)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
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
  SchemeSources sources{context.assets, previews, pool};
  // Last, so that it is the first to go: command bodies still running use everything above.
  ThreadPool pool{"shell-pool", 4, 64};
  std::atomic<bool> running{false};
  std::atomic<int> status{0};
  std::atomic<bool> restart{false};
  std::string appimage_at_start;

  // Set-up runs beside the starting web process; the page's calls wait for it.
  std::thread setup_thread;
  bool setup_done = false;
  std::vector<WebKitUserMessage*> waiting_calls;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  std::unique_ptr<FileDrop> drop;
  std::unique_ptr<Tray> tray;
  std::future<std::vector<long>> icon_property;  // the window's icon in kIconSizes, being made
  std::optional<std::vector<long>> chosen_icon;  // the chosen logo's, once set (main thread)

  Impl(App* owner, config::AppContext ctx, Options opts) : app(owner), context(std::move(ctx)), options(std::move(opts)) {
    if (const char* appimage = std::getenv("APPIMAGE")) appimage_at_start = appimage;
    auto alive = live;
    outbox = std::make_shared<Outbox>([alive] { later(alive, G_PRIORITY_DEFAULT, &Impl::flush); });
  }

  // Runs `member` on the main loop, unless the window is gone by then.
  static void later(const std::shared_ptr<std::atomic<Impl*>>& alive, gint priority, void (Impl::*member)()) {
    struct Call {
      std::shared_ptr<std::atomic<Impl*>> alive;
      void (Impl::*member)();
    };
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          if (Impl* self = call->alive->load()) (self->*call->member)();
          return G_SOURCE_REMOVE;
        },
        new Call{alive, member}, [](gpointer data) { delete static_cast<Call*>(data); });
  }

  ~Impl() override {
    live->store(nullptr);
    if (icon_property.valid()) icon_property.wait();
    for (WebKitUserMessage* call : waiting_calls) g_object_unref(call);
  }

  // Hands everything queued for the page to the page guard, as one script.
  void flush() {
    std::string script = outbox->take();
    if (script.empty() || view == nullptr) return;
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(bridge::kDeliver, g_variant_new_string(script.c_str())),
                                         nullptr, nullptr, nullptr);
  }

  // ---- Page calls ---------------------------------------------------------------------------

  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, bridge::kRefused) == 0) {
      GVariant* frame = webkit_user_message_get_parameters(message);
      log_warning(kTarget, "a frame of the page can reach the page's own scripts ({}); its calls are refused until the "
                  "window reloads", frame ? g_variant_get_string(frame, nullptr) : "");
      return TRUE;
    }
    if (g_strcmp0(name, bridge::kCall) != 0) return FALSE;
    g_object_ref(message);
    if (!self->setup_done) {
      self->waiting_calls.push_back(message);
      return TRUE;
    }
    self->handle_call(message);
    return TRUE;
  }

  // The reply's text is handed to its message rather than copied into it: the thread list of a
  // long-used installation runs to tens of megabytes. Every reply comes from the JSON writer, which
  // writes valid UTF-8 and escapes every control character, so the string is in GVariant's normal
  // form as it stands.
  static void reply(WebKitUserMessage* call, std::string text) {
    auto* owned = new std::string(std::move(text));
    GVariant* parameter = g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
                                                  [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    webkit_user_message_send_reply(call, webkit_user_message_new(bridge::kCall, parameter));
  }

  // Answers one call of the page; takes the reference on `message`.
  void handle_call(WebKitUserMessage* message) {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    std::string text =
        parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) ? g_variant_get_string(parameters, nullptr) : "";
    auto wire = parse_call(text);
    if (!wire) {
      // Errors travel inside the reply text; a call without a readable id has its own answer.
      auto id = call_id(text);
      reply(message, id ? reply_text(*id, std::unexpected(wire.error()))
                        : Json{{"id", nullptr}, {"ok", false}, {"error", wire.error()}}.dump());
      g_object_unref(message);
      return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    Origin origin{.local = uri != nullptr && is_app_page(uri, options.dev_page)};
    uint64_t id = wire->id;
    auto send = [message](std::string text) {
      bool large = text.size() >= kLargeReply;
      invoke_on_main([message, text = std::move(text)]() mutable {
        reply(message, std::move(text));
        g_object_unref(message);
      });
      // Building a large answer (the thread list of a long-used installation) takes many times its
      // text in small blocks; once freed, the allocator would keep those pages for good.
      if (large) malloc_trim(0);
    };
    Responder responder(
        [id, send](Answer answer) {
          std::string text = reply_text(id, answer);
          answer = Json();
          send(std::move(text));
        },
        [id, send](std::string value) {
          std::string text = written_reply_text(id, value);
          value = std::string();
          send(std::move(text));
        });
    Call call{
        .command = std::move(wire->cmd),
        .args = std::move(wire->args),
        .page = Page{std::string(config::kMainWindow.label), std::string(config::kMainWindow.label), outbox->page()},
        .responder = std::move(responder),
        .outbox = outbox,
    };
    dispatch(call, origin, *this, router, *services->save_paths);
  }

  void setup_finished(Status done) {
    if (!done) {
      // The set-up step has reported its failure (through the panic hook).
      status = 1;
      if (running) gtk_main_quit();
      return;
    }
    setup_done = true;
    std::vector<WebKitUserMessage*> calls = std::move(waiting_calls);
    for (WebKitUserMessage* call : calls) handle_call(call);
  }

  static void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    fmt::print("{}\n", text);
    std::fflush(stdout);
    g_free(text);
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
      if (auto opened = self->open_url(uri); !opened) log_warning(kTarget, "{}", opened.error());
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->options.report_first_paint) {
      static constexpr const char* kNames[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
      print_time(kNames[event]);
    }
    if (event != WEBKIT_LOAD_STARTED) return;
    self->outbox->new_page();
    Page page{std::string(config::kMainWindow.label), std::string(config::kMainWindow.label), self->outbox->page()};
    for (auto& hook : self->page_load) hook(*self->app, page);
  }

  static gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_CRASHED || reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
      log_warning(kTarget, "the interface's web process ended unexpectedly; reloading the page");
      webkit_web_view_reload(view);
    }
    return TRUE;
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

  // The page guard, in its folder beside the executable, with the relay and the addresses of the
  // application's pages.
  Status load_page_guard() {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / bridge::kGuardFolder;
    if (!std::filesystem::exists(folder / bridge::kGuardModule, ec))
      return fail(fmt::format("{} is missing", (folder / bridge::kGuardModule).string()));
    webkit_web_context_set_web_extensions_directory(web_context, folder.c_str());
    GVariantBuilder pages;
    g_variant_builder_init(&pages, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&pages, "s", fmt::format("{}://{}/", config::kAppScheme, config::kAppHost).c_str());
    if (options.dev_page) g_variant_builder_add(&pages, "s", std::string(config::kDevPage).c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(web_context,
                                                                   g_variant_new("(sas)", kRelayScript, &pages));
    return {};
  }

  // The web view, its page already loading: the web process starts while the rest is made.
  Status build_view() {
    web_context = webkit_web_context_new();
    // The page preloads its scripts while the first one loads; only a memory cache lets the module
    // loader take those preloads rather than fetch every script a second time once the first has
    // been read (the document viewer's model keeps none). The files still answer "no-store", so a
    // reload reads them from the application again.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    TRY(load_page_guard());
    register_schemes(web_context, sources);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    dialogs::answer_from_queue(options.automation);

    content = webkit_user_content_manager_new();
    if (options.report_first_paint) {
      g_signal_connect(content, "script-message-received::quorbelinProbe", G_CALLBACK(on_probe_message), this);
      webkit_user_content_manager_register_script_message_handler_in_world(content, kProbeHandler, kProbeWorld);
      WebKitUserScript* probe =
          webkit_user_script_new_for_world(kFirstPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kProbeWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, probe);
      webkit_user_script_unref(probe);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    // A document is never kept for going back to: the guard's verdict on a document holds for it alone.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    paint_scrolling_areas_in_window_layer(settings);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    GdkRGBA background = theme_background(options.theme);
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (self->window != nullptr) gtk_widget_destroy(GTK_WIDGET(self->window));
                     }),
                     this);
    drop = std::make_unique<FileDrop>(GTK_WIDGET(view), [this](const Json& payload) { outbox->event(kDragDropEvent, payload); });
    load_page();
    return {};
  }

  // The window's icon costs about a tenth of a second through GTK (scaling, then converting the pixels
  // for the X server on the main thread), so it stays off the way to the first frame: scaled and
  // converted beside the toolkit's start, and handed over once the window is on screen, while the web
  // process is still starting, as one property write.
  void scale_icon() {
    if (context.icon.rgba.empty()) return;
    icon_property = std::async(std::launch::async, [this] {
      return wm_icon_property(context.icon.rgba.data(), context.icon.width, context.icon.height, context.icon.width * 4);
    });
  }

  // The picture in every size of kIconSizes, as the window's icon property holds it.
  static std::vector<long> wm_icon_property(const unsigned char* rgba, int width, int height, int stride) {
    GdkPixbuf* full = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, stride, nullptr, nullptr);
    std::vector<long> property;
    for (int size : kIconSizes) {
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR);
      append_wm_icon(property, scaled);
      g_object_unref(scaled);
    }
    g_object_unref(full);
    return property;
  }

  // _NET_WM_ICON: each icon as its width and height, then its pixels row by row as 0xAARRGGBB, every
  // number in a long (the X library's form of 32-bit data).
  static void append_wm_icon(std::vector<long>& property, GdkPixbuf* icon) {
    int width = gdk_pixbuf_get_width(icon), height = gdk_pixbuf_get_height(icon);
    int stride = gdk_pixbuf_get_rowstride(icon), channels = gdk_pixbuf_get_n_channels(icon);
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    property.push_back(width);
    property.push_back(height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        unsigned long alpha = channels == 4 ? p[3] : 0xff;
        property.push_back(static_cast<long>(alpha << 24 | unsigned{p[0]} << 16 | unsigned{p[1]} << 8 | p[2]));
      }
    }
  }

  void set_icon() {
    if (!chosen_icon && !icon_property.valid()) return;
    std::vector<long> property = chosen_icon ? *chosen_icon : icon_property.get();
    GdkWindow* surface = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (surface == nullptr || property.empty()) return;
    gdk_property_change(surface, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"),
                        32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(property.data()),
                        static_cast<gint>(property.size()));
  }

  static gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
    later(static_cast<Impl*>(data)->live, G_PRIORITY_DEFAULT_IDLE, &Impl::set_icon);
    return FALSE;
  }

  void build_window() {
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
    g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), this);
    // The window's own background, for the frames before the view has drawn.
    GtkCssProvider* css = gtk_css_provider_new();
    GdkRGBA background = theme_background(options.theme);
    gchar* color = gdk_rgba_to_string(&background);
    std::string rule = fmt::format("window {{ background-color: {}; }}", color);
    g_free(color);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    // Whether the window is in front, for threads that must not wait for this one.
    auto presence = [](GtkWidget* widget, GParamSpec*, gpointer data) {
      auto* self = static_cast<Impl*>(data);
      self->services->presence->visible = gtk_widget_get_visible(widget) && gtk_widget_get_mapped(widget);
      self->services->presence->focused = gtk_window_is_active(GTK_WINDOW(widget));
    };
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+presence), this);
    g_signal_connect(window, "notify::visible", G_CALLBACK(+presence), this);
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       static_cast<Impl*>(data)->services->presence->visible = gtk_widget_get_visible(widget);
                     }), this);
    g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       static_cast<Impl*>(data)->services->presence->visible = false;
                     }), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    if (options.report_first_paint)
      g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         print_time("window-mapped");
                         return FALSE;
                       }),
                       nullptr);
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
    dialogs::message(window, d, std::move(done));
  }

  void open(const OpenDialog& d, dialogs::PathsDone done) override { dialogs::open(window, d, std::move(done)); }

  void save(const SaveDialog& d, std::function<void(std::optional<std::string>)> done) override {
    dialogs::save(window, d, std::move(done));
  }

  Status open_url(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string message = fmt::format("Could not open {}: {}", url, error->message);
    g_error_free(error);
    return fail(message);
  }

  void reveal(const std::string& path, std::function<void(Status)> done) override {
    reveal_on(pool, path, std::move(done));
  }

  std::optional<Json> window_query(std::string_view command) override {
    return shell::window_query(window, view, command);
  }

  std::string shell_version() override {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
  }
};

App::App(config::AppContext context, Options options)
    : impl_(std::make_unique<Impl>(this, std::move(context), std::move(options))) {
  impl_->services = std::make_unique<Services>(Services{
      .pool = impl_->pool,
      .state = impl_->shared,
      .previews = impl_->previews,
      .outbox = impl_->outbox,
      .exit = [this](int status) { exit(status); },
      .request_restart = [this] { request_restart(); },
      .post = [this](std::function<void()> task) { return post(std::move(task)); },
      .main_loop_running = [this] { return impl_->running.load(); },
      .webview_version = [this]() -> Result<std::string> { return impl_->shell_version(); },
  });
  impl_->services->notify = [](const std::string& title, const std::string& body,
                               const std::optional<std::string>& icon) {
    shell::notify(std::string(config::kProductName), std::string(config::kIdentifier), title, body, icon);
  };
  impl_->services->wayland_display = []() -> void* {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkWaylandDisplay") return nullptr;
    return gdk_wayland_display_get_wl_display(display);
  };
  impl_->services->set_window_icon = [this](std::string name, std::span<const unsigned char> png) {
    // Decoding and scaling take a tenth of a second: not on the caller's thread (the event loop's,
    // for a saved setting).
    impl_->pool.submit([this, live = impl_->live, name = std::move(name), png] {
      GError* error = nullptr;
      GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
      GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
      g_object_unref(stream);
      GdkPixbuf* rgba = decoded ? gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0) : nullptr;
      if (decoded) g_object_unref(decoded);
      if (rgba == nullptr) {
        log_warning("quorbelin_lib::logo", "app icon {} could not be decoded: {}", name,
                    error ? error->message : "not a picture");
        if (error) g_error_free(error);
        return;
      }
      std::vector<long> property = Impl::wm_icon_property(gdk_pixbuf_read_pixels(rgba), gdk_pixbuf_get_width(rgba),
                                                          gdk_pixbuf_get_height(rgba), gdk_pixbuf_get_rowstride(rgba));
      g_object_unref(rgba);
      post([live, property = std::move(property)] {
        Impl* self = live->load();
        if (self == nullptr) return;
        self->chosen_icon = property;
        self->set_icon();
      });
    });
  };
  impl_->services->set_tray_icon = [this](std::string file) {
    post([this, live = impl_->live, file = std::move(file)] {
      if (live->load() != nullptr) set_tray_icon(file);
    });
  };
  impl_->services->remap_main_window = [this] {
    post([this, live = impl_->live] {
      Impl* self = live->load();
      if (self == nullptr || self->window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(self->window))) return;
      gtk_widget_hide(GTK_WIDGET(self->window));
      gtk_widget_show(GTK_WIDGET(self->window));
    });
  };
  impl_->services->create_tray = [this]() -> Status {
    // The host is looked for here, on the caller's thread: the bus may keep it waiting while the
    // main thread is serving the starting page its first files.
    auto host = std::make_shared<Tray::Host>(TRY(Tray::find_host()));
    auto made = ask_main_thread<Status>(*impl_->services, [this, host]() -> std::optional<Status> {
      return create_tray(std::move(*host));
    });
    return made ? *made : fail("the window closed before the tray was made");
  };
}

App::~App() {
  if (impl_->setup_thread.joinable()) impl_->setup_thread.join();
  if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

void App::set_router(Router router) { impl_->router = std::move(router); }
void App::on_setup(std::function<Status(App&)> setup) { impl_->setup = std::move(setup); }
void App::on_page_load(std::function<void(App&, const Page&)> started) { impl_->page_load.push_back(std::move(started)); }
void App::on_close_requested(std::function<bool(App&)> refuse) { impl_->close_requested = std::move(refuse); }
void App::on_exit(std::function<void(App&)> exiting) { impl_->exiting.push_back(std::move(exiting)); }
void App::set_page_settings(std::function<std::optional<std::string>(App&)> read) {
  impl_->sources.settings = [this, read = std::move(read)] { return read(*this); };
}

int App::run() {
  Impl& impl = *impl_;
  if (impl.options.report_first_paint) print_time("run");
  impl.scale_icon();
  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print(stderr, "error while building Quorbelin: no display is available\n");
    return 101;
  }
  if (auto built = impl.build_view(); !built) {
    fmt::print(stderr, "error while building Quorbelin: {}\n", built.error());
    return 101;
  }
  impl.running = true;
  impl.build_window();
  if (impl.options.report_first_paint) print_time("window-created");
  // The engine opens while the web process starts: after the view and the window are made, so that
  // it does not compete with them for the processor, and long before the page's first call.
  if (impl.setup) {
    impl.setup_thread = std::thread([this] {
      Status done = impl_->setup(*this);
      post([this, done = std::move(done)] { impl_->setup_finished(done); });
    });
  } else {
    impl.setup_done = true;
  }
  if (impl.window != nullptr) gtk_main();
  impl.running = false;
  if (impl.setup_thread.joinable()) impl.setup_thread.join();
  for (auto& hook : impl.exiting) hook(*this);
  if (impl.window) gtk_widget_destroy(GTK_WIDGET(impl.window));
  if (impl.restart) impl.restart_process();
  return impl.status;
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

Status App::create_tray(Tray::Host host) {
  if (impl_->tray) return {};
  impl_->tray = TRY(Tray::create(std::move(host), "main", std::string(config::kProductName), "",
                                 {{"show", "Show Quorbelin"}, {"quit", "Quit"}},
                                 [this](const std::string& id) { tray_chosen(id); }));
  return {};
}

void App::tray_chosen(std::string_view id) {
  if (id == "show") show_main_window();
  else if (id == "quit") exit(0);
}

void App::set_tray_icon(const std::string& icon) {
  if (impl_->tray) impl_->tray->set_icon(icon);
}

void App::hide_main_window() {
  if (impl_->window != nullptr) gtk_widget_hide(GTK_WIDGET(impl_->window));
}

}  // namespace quorbelin::desktop::shell
