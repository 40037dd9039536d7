// The built-in agent's shell tool as the application carries it out: the command that runs one
// command line through the person's shell in a folder, and the text the agent is answered with
// once the command has ended.
//
//   auto cmd = TRY(shell::bash_command(line, root));         // spawn it with pipes, then
//   auto answer = shell::outcome(output, status.code());     // text, or the error text
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "system/process.h"

namespace quorbelin::harness::tools::shell {

// The command that runs `command_line` through the person's shell (non-interactively, with the
// login environment) in `folder`; "No shell was found to run the command in" when there is none.
Result<system::process::Command> bash_command(std::string command_line, const std::filesystem::path& folder);

// What the agent is told of a command that ended with `code` (none when a signal ended it): on
// code 0 the output without its trailing white space, or "(no output)"; otherwise the error text:
// the trimmed output, a blank line and "Exit code " with the code or "a signal", with the white
// space at its start removed.
Result<std::string> outcome(std::string_view output, std::optional<int> code);

}  // namespace quorbelin::harness::tools::shell
