// The page's questions about its window ("plugin:window|title", "inner_size", "is_maximized", ...),
// answered from GTK's view of the main window. Sizes and positions are in device pixels. Main thread.
#pragma once

#include <optional>
#include <string_view>

#include "shell/wire.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quorbelin::desktop::shell {

// The answer to `command`, or nothing for a query the shell does not answer.
std::optional<Json> window_query(GtkWindow* window, WebKitWebView* view, std::string_view command);

}  // namespace quorbelin::desktop::shell
