// The desktop application: builds the application context, assembles the window shell around it
// (command router, handlers) and runs its event loop on the main thread.
//
// The window shell (GTK and WebKitGTK) is a module beside the executable, loaded only on this
// road: the helper processes, which agent programs start on every tool call, then never load the
// toolkit's hundred-odd libraries.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/commands.h"
#include "shell/services.h"

namespace quorbelin::desktop {

struct RunOptions {
  // The GLib program name to take before the toolkit starts (the entry point decides it).
  std::optional<std::string> program_name;
  // Registers the application's commands before the event loop runs.
  std::function<void(shell::Services&, shell::CommandTable&)> register_commands;
  // The set-up step: runs once the main window exists, before the event loop; an error ends
  // start-up with status 1. The step reports its own failure; the shell prints nothing.
  std::function<Status(shell::Services&)> setup;
  // A page starts loading in the web view (also on a reload); its channels are gone by then.
  std::function<void(shell::Services&, const shell::Page&)> page_load;
  // The person asks to close the main window; returning true keeps the application running with
  // the window hidden.
  std::function<bool(shell::Services&)> close_requested;
  // The event loop is about to end (quit, last window closed, restart).
  std::function<void(shell::Services&)> exiting;
  // The stored theme of the interface ("dark", "light" or "system"), asked before the window is made.
  std::function<std::string()> stored_theme;
  // The settings record as JSON text, nothing while the engine is not open; the page is served
  // with it (asked on a pool thread).
  std::function<std::optional<std::string>(shell::Services&)> page_settings;
};

// The window shell module's file name, looked for beside the executable.
inline constexpr const char* kShellModule = "libquorbelin-shell.so";
// The module's one entry point: int quorbelin_desktop_run(int argc, const char* const* argv,
// const RunOptions* options).
inline constexpr const char* kShellEntry = "quorbelin_desktop_run";
using ShellEntry = int (*)(int, const char* const*, const RunOptions*);

// Loads the window shell and runs the desktop application until it exits; returns the process
// status. "--automation" among the arguments lets WebDriver drive the window.
int run(int argc, const char* const* argv, const RunOptions& options = {});

}  // namespace quorbelin::desktop
