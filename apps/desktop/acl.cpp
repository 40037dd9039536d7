#include "acl.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <string>

namespace quorbelin::desktop::acl {

namespace {

// One grant, shared by every entry of the table: pages of the application only, in any web view of
// a window whose label matches.
struct Grant {
  bool local_only;
  std::array<std::string_view, 1> windows;
};
constexpr Grant kGrant{.local_only = true, .windows = {"main"}};

// The commands of the granted default sets: core (app, event, image, menu, path, resources, tray,
// webview, window), dialog and opener. Notification and log are registered but granted nothing.
constexpr std::array<std::string_view, 97> kAllowed = [] {
  std::array<std::string_view, 97> table{
      // app (8)
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|shell_version", "plugin:app|supports_multiple_windows",
      "plugin:app|version",
      // dialog (3)
      "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
      // event (4)
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      // image (5)
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      // menu (22)
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      // opener (2; allow-default-urls carries the URL scope, not a command)
      "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
      // path (8)
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      // resources (1)
      "plugin:resources|close",
      // tray (12)
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
      "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      // webview (4)
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      // window (28): queries only; nothing that changes the window
      "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
      "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme",
      "plugin:window|title",
  };
  std::sort(table.begin(), table.end());
  return table;
}();

bool grant_matches(const Grant& grant, const Caller& caller) {
  if (grant.local_only && !caller.local) return false;
  std::string label(caller.window_label);
  return std::any_of(grant.windows.begin(), grant.windows.end(), [&](std::string_view pattern) {
    return fnmatch(std::string(pattern).c_str(), label.c_str(), 0) == 0;
  });
}

constexpr std::array<std::string_view, 4> kOpenerAllow{"mailto:", "tel:", "http://", "https://"};

}  // namespace

bool is_plugin_command(std::string_view command) { return command.starts_with(kPluginPrefix); }

std::span<const std::string_view> allowed_commands() { return kAllowed; }

Status check(std::string_view command, const Caller& caller) {
  if (!is_plugin_command(command)) return {};
  if (std::binary_search(kAllowed.begin(), kAllowed.end(), command) && grant_matches(kGrant, caller)) return {};
  return fail(fmt::format("Command {} not allowed by ACL", command));
}

Status check_open_url(std::string_view url) {
  // Each allowed pattern is a prefix followed by "*", which matches any rest of the URL.
  for (std::string_view prefix : kOpenerAllow)
    if (url.starts_with(prefix)) return {};
  return fail(fmt::format("Not allowed to open url {}", url));
}

}  // namespace quorbelin::desktop::acl
