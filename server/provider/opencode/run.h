// The OpenCode turn: its arguments ("--opencode-bridge" from major version 2 on, else the program's
// own "run" command with JSON output), and the parser of its output lines (the run command's JSON
// events, or the bridge's event lines, handed on to serve::parse_serve). The turn's mode is the one
// read when it started (TurnSpec::opencode_major); nothing here asks the program again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"

namespace quorbelin::provider::opencode::run {

std::vector<std::string> turn_args(const spec::TurnSpec& spec);

std::vector<parsed::Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id);

// The items of a "tool_use" part: started, finished, then the touched file and the plan.
std::vector<parsed::Parsed> tool(const Json& part, std::string_view root, std::string_view message_id);
// The name shown for an OpenCode tool; an unknown one as it is.
std::string tool_name(std::string_view name);
// The planUpdated event of OpenCode's to-do tool ("todowrite"); none for any other tool.
std::optional<parsed::Parsed> todo_plan(std::string_view name, const Json& input, std::string_view message_id);
// The part's "text" when it is not blank (returned untrimmed).
std::optional<std::string> text_of(const Json& part);

// What a run-mode turn tells the person before the agent acts (see config::run_mode_notice): the
// reply's first text block (the reader sets each text block of a run-mode reply apart from the
// next); none for the bridge or when nothing needs saying.
std::optional<std::string> turn_notice(const spec::TurnSpec& spec);

}  // namespace quorbelin::provider::opencode::run
