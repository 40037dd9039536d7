// The built-in agent's tools as the model and the person see them: the tool list offered to the
// model, the interface's names of the tools, the one-line summary of a call, and what a call asks
// the person's consent for. The application reads the bridge's tool events with `display_name`;
// the bridge describes its calls with the rest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "permissions/decide.h"
#include "threads/types.h"

namespace quorbelin::harness::tools::describe {

// The name under which the interface shows a built-in tool ("read_file" is "Read"), the same names
// the other agents' tools go by, so that the interface draws them alike. Any other name (MCP tools,
// request_secret) is given back as it is; names are compared whole and case-sensitively.
std::string display_name(std::string_view name);

// The built-in tools offered to the model, as Chat Completions "tools": the eight offered always,
// then `propose_plan` alone in plan mode, else the tools that write, run and (while
// `computer::ENABLED`) use the screen. Keys of every object in byte order, so the same flags give
// the same text.
Json definitions(bool plan);

// How a result or summary names `path`: relative to `root` when it lies inside it (whole
// components; the root itself is ""), else whole. Lexical: links are not followed.
std::string shown(const std::filesystem::path& path, const std::filesystem::path& root);

// The call's one-line summary: its main argument, white space folded, at most 120 characters.
std::string summary(std::string_view name, const Json& arguments, const std::filesystem::path& root);

// What a call asks the person: `ask` sends it as an approval the person answers unless a rule
// decides, otherwise as a check that only the permission rules decide.
struct Approval {
  std::string title;
  std::string detail;
  permissions::decide::Target target;
  bool ask = false;
  bool operator==(const Approval&) const = default;
};

// None when the call needs no consent in `mode`. Only the tools that take a path are judged by
// it, and on where it really leads (links followed), so that a link in the project that points out
// of it is outside; a command, a web fetch or a screen action is asked as what it is, whatever
// "path" it carries. Titles and details name the path as it was written, resolved lexically.
std::optional<Approval> approval(std::string_view name, const Json& arguments, threads::types::AccessMode mode,
                                 const std::filesystem::path& root);

}  // namespace quorbelin::harness::tools::describe
