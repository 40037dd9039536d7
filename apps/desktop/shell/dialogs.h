// The shell's native dialogs, modal to the main window: a message with its buttons, and the file
// choosers for opening and saving. Each answers once, when the person closes it. Main thread.
//
// Under WebDriver ("--automation") nobody can click a native dialog, so there the dialogs answer
// from a queue instead: a JSON array in the file named by QUORBELIN_DIALOG_ANSWERS, whose first
// answer each dialog takes (the file keeps the rest). An empty or missing queue cancels.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins.h"

typedef struct _GtkWindow GtkWindow;

namespace quorbelin::desktop::shell::dialogs {

using PathsDone = std::function<void(std::optional<std::vector<std::string>>)>;

// The environment variable naming the queue's file.
inline constexpr const char* kAnswersVariable = "QUORBELIN_DIALOG_ANSWERS";

// Makes the dialogs answer from the queue rather than show (only the "--automation" start does).
void answer_from_queue(bool on);

// Takes the next answer off the queue in `file`: null when the queue is empty, the file is
// missing or unreadable (a broken queue is left as it is and logged).
Json take_queued_answer(const std::filesystem::path& file);

// `done` gets true when the person chose OK or Yes.
void message(GtkWindow* parent, const MessageDialog& dialog, std::function<void(bool)> done);
// `done` gets the chosen paths, or nothing when cancelled.
void open(GtkWindow* parent, const OpenDialog& dialog, PathsDone done);
void save(GtkWindow* parent, const SaveDialog& dialog, std::function<void(std::optional<std::string>)> done);

}  // namespace quorbelin::desktop::shell::dialogs
