// The shell's native dialogs, modal to the main window: a message with its buttons, and the file
// choosers for opening and saving. Each answers once, when the person closes it. Main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins.h"

typedef struct _GtkWindow GtkWindow;

namespace quorbelin::desktop::shell::dialogs {

using PathsDone = std::function<void(std::optional<std::vector<std::string>>)>;

// `done` gets true when the person chose OK or Yes.
void message(GtkWindow* parent, const MessageDialog& dialog, std::function<void(bool)> done);
// `done` gets the chosen paths, or nothing when cancelled.
void open(GtkWindow* parent, const OpenDialog& dialog, PathsDone done);
void save(GtkWindow* parent, const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done);

}  // namespace quorbelin::desktop::shell::dialogs
