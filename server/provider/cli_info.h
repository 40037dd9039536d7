// Running an agent program once for the settings screens (its health check, its own lists of MCP
// servers and plug-ins), and installing a missing program with its vendor's install script.
//
//   auto text = TRY(cli_info::command(path, cli_info::Info::Doctor));   // at most 60000 bytes shown
//   TRY(cli_info::install(AgentKind::Claude, installers));              // blocks until it ends
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "provider/types/types.h"

namespace quorbelin::provider::cli_info {

// The information commands, by what they ask: "doctor", "mcp list", "plugin list".
enum class Info { Doctor, Mcp, Plugins };

inline constexpr std::chrono::milliseconds kRunLimit{60'000};
inline constexpr size_t kShownBytes = 60'000;

// Runs `program` with `args` (no input) in a process group of its own and returns what it printed:
// its standard output, or its standard error when the output is blank. A program that fails
// without printing anything gives "{program} {args} failed"; one still running after `limit` is
// killed with its group: "{program} {args} took too long". Each stream keeps at most 8 MiB.
Result<std::string> run(std::string_view program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = kRunLimit);

// run with the information command's arguments, cut for the screen with `capped`.
Result<std::string> command(std::string_view program, Info which);

// The text as it stands when it has at most 60000 bytes; otherwise its longest prefix of at most
// 60000 bytes that ends on a character boundary, followed by "\n…".
std::string capped(std::string text);

// The HTTPS address of the kind's install script, as its vendor publishes it; empty for Api.
std::string_view download_address(types::AgentKind kind);

// Installs the kind's program for this user: fetches the vendor's script (HTTPS only) into a
// private file of its own in `installers` (a 0700 folder), runs it with its shell, removes it, and
// checks that the program file appeared under the home folder. Blocks until the installer ends.
// Refuses Api with "API providers have no CLI to install".
Status install(types::AgentKind kind, const std::filesystem::path& installers);

}  // namespace quorbelin::provider::cli_info
