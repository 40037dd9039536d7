// The desktop application: builds the application context, assembles the window shell around it
// (command router, handlers) and runs its event loop on the main thread.
#pragma once

#include <functional>

#include "shell/app.h"
#include "shell/commands.h"

namespace quorbelin::desktop {

struct RunOptions {
  // Registers further commands before the loop runs (the commands of the application are
  // registered here as their subsystems land).
  std::function<void(shell::App&, shell::CommandTable&)> register_commands;
};

// Runs the desktop application until it exits and returns the process status. `argv` decides the
// shell's options ("--automation" lets WebDriver drive the window).
int run(int argc, const char* const* argv, const RunOptions& options = {});

}  // namespace quorbelin::desktop
