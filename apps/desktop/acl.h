// Which of the window shell's plug-in commands the page may call.
//
// The page calls native code by name. The application's own commands ("send_message") pass no
// check here. Plug-in commands ("plugin:dialog|open") are looked up in a table fixed at build
// time: the commands of the default sets granted to window "main" for the application's own
// pages. Anything else is refused before it runs, and the opener only opens web, mail and phone
// links.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"

namespace quorbelin::desktop::acl {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// Who is calling: the calling window's label, the web view's label, and whether the page is one of
// the application's own (the embedded page, or the development page of a development build).
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = false;
};

bool is_plugin_command(std::string_view command);

// Every allowed plug-in command, "plugin:<plug-in>|<command>", sorted.
std::span<const std::string_view> allowed_commands();

// Passes a plug-in command allowed for the caller; refuses any other with
// "Command <name> not allowed by ACL". Names without the plug-in prefix always pass.
Status check(std::string_view command, const Caller& caller);

// The opener's URL scope: mailto:, tel:, http:// and https:// links; anything else is refused with
// "Not allowed to open url <url>".
Status check_open_url(std::string_view url);

}  // namespace quorbelin::desktop::acl
