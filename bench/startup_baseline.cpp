// The yardstick of the start-up benchmark: the least a GTK + WebKitGTK program does to show a page,
// a window with one web view that loads a page as small as the application's from memory. It prints
// the same times as the application does with QUORBELIN_REPORT_FIRST_PAINT=1, with the same
// first-paint probe.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

extern const char* const kFirstPaintProbe;

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Baseline</title>
    <style>body { margin: 0; font: 14px sans-serif; background: #1e1f22; color: #dfe1e5; } main { padding: 48px; }</style>
    <script type="module">document.getElementById("version").textContent = "1.0";</script>
  </head>
  <body>
    <main>
      <h1>Baseline</h1>
      <p>The least a window with a web view does to show a page of this size, loaded from memory.</p>
      <p class="version">Version <span id="version">…</span></p>
    </main>
  </body>
</html>
)";

void print_time(const char* step) {
  std::printf("%s-epoch-ms %lld\n", step, static_cast<long long>(g_get_real_time() / 1000));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  print_time("run");
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::quorbelinProbe",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     std::printf("%s\n", text);
                     std::fflush(stdout);
                     g_free(text);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(content, "quorbelinProbe", "probe");
  WebKitUserScript* probe = webkit_user_script_new_for_world(kFirstPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "probe",
                                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, probe);
  webkit_user_script_unref(probe);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) print_time("load-committed");
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1600, 960);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     print_time("window-mapped");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
