// Codex's thread items (the assistant's text, plans, shell commands, file changes, MCP calls, web
// searches and subagents) as the events of a reply. Every item is announced by item/started and
// settled by item/completed, each carrying the whole item; tool items show their start on both, so
// that a completed item whose start was missed is still shown (the reader shows a tool once).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"

namespace quorbelin::provider::codex::items {

using parsed::Parsed;

// Appends the items of `item` to `out`: `completed` for item/completed, false for item/started.
// File paths are shown relative to `root`.
void codex_item(bool completed, const Json& item, std::string_view root, std::string_view message_id,
                std::vector<Parsed>& out);

// The words of a command line as a POSIX shell splits them (quotes and backslashes, no expansion);
// an unterminated quote ends with the line.
std::vector<std::string> shell_words(std::string_view command);

// The command a person recognises: the script of "bash -lc SCRIPT" (bash, dash, zsh or sh, with -c
// or -lc), else the command line as given.
std::string shown_command(std::string_view command);

// The "path" texts of a fileChange item's "changes", in order.
std::vector<std::string> change_paths(const Json& item);

}  // namespace quorbelin::provider::codex::items
