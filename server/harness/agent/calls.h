// The built-in agent's tool-call step: what happens between the model asking for a tool and the
// model getting its result. The methods themselves belong to the agent record (turn.h, defined in
// calls.cpp); here are the pieces that stand on their own.
//
//   auto arguments = calls::read_arguments(call.arguments, agent.cut_off);   // {} for "", or the sentence
//   auto before = calls::version(path);                                      // mtime and size, links followed
//
// Every call tells the application that it started ("api.tool") and, exactly once, how it ended
// ("api.tool_done"), whatever happens in between. Calls that need the person or the application
// ("api.approval", "api.check", "api.question", "api.mcp_call") block the turn thread until the
// reply line with the call's id comes in on standard input, or until standard input closes, after
// which nothing waits any more.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "harness/agent/turn.h"

namespace quorbelin::harness::agent::calls {

using Version = turn::FileVersion;

// The server name under which the application carries out the shell, background-job and secret
// tools.
inline constexpr std::string_view kOwnServer = "quorbelin";

// The longest output the model and the application get whole; a longer one is saved and cut.
inline constexpr size_t kWholeOutputMax = 40'000;

// A file's modification time and size, links followed; none when either cannot be read.
std::optional<Version> version(const std::filesystem::path& path);

// The arguments the model streamed for a call: empty or blank text is the empty object; text that
// is no JSON fails with the sentence the model gets, which tells a reply cut off at its output
// limit (`cut_off`) from plainly broken JSON.
Result<Json> read_arguments(std::string_view raw, bool cut_off);

// The file name (without ".txt") a long output of call `id` is saved under: the id's ASCII letters
// and digits, or a fresh random 32-digit hexadecimal name when it has none.
std::string saved_name(std::string_view id);

}  // namespace quorbelin::harness::agent::calls
