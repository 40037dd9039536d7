#include "harness/tools/shell.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/unicode.h"
#include "system/shells.h"

namespace quorbelin::harness::tools::shell {

Result<system::process::Command> bash_command(std::string command_line, const std::filesystem::path& folder) {
  auto command = system::shells::shell_command(std::move(command_line));
  // The shell is bash from the login search path or else /bin/sh; a system without either cannot
  // run the line, and saying so beats the spawn's bare "No such file or directory".
  if (command.program.empty() || ::access(command.program.c_str(), X_OK) != 0)
    return fail("No shell was found to run the command in");
  command.dir(folder);
  return command;
}

Result<std::string> outcome(std::string_view output, std::optional<int> code) {
  std::string_view trimmed = unicode::trim_end(output);
  if (code == 0) return trimmed.empty() ? std::string("(no output)") : std::string(trimmed);
  std::string text = fmt::format("{}\n\nExit code {}", trimmed, code ? std::to_string(*code) : "a signal");
  return fail(std::string(unicode::trim_start(text)));
}

}  // namespace quorbelin::harness::tools::shell
