/*
 * Answers one named question about the window by asking GTK afresh on each call; nothing is kept
 * between calls. The state bits and the scale factor are read first, then a chain of string
 * comparisons picks the answer. Sizes and positions pass through two small lambdas that apply the
 * scale factor. A null window and an unknown command both give nullopt, so the caller cannot tell
 * them apart.
 */
#include "shell/window_queries.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorbelin::desktop::shell {

std::optional<Json> window_query(GtkWindow* window, WebKitWebView* view, std::string_view command) {
  if (window == nullptr) return std::nullopt;
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // A widget that is not yet realized has no GdkWindow. The state then has no bits set, so the
  // maximized, minimized, fullscreen and always-on-top queries answer false.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  int scale_factor = gtk_widget_get_scale_factor(widget);
  // GTK measures in logical pixels: at scale factor 2, 800 by 600 is answered as 1600 by 1200.
  auto size = [&](int w, int h) { return Json{{"width", w * scale_factor}, {"height", h * scale_factor}}; };
  auto point = [&](int x, int y) { return Json{{"x", x * scale_factor}, {"y", y * scale_factor}}; };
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
    // The web view's own allocation, so other widgets in the window do not count towards the inner
    // size.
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

}  // namespace quorbelin::desktop::shell
