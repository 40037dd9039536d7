// The Antigravity CLI (`agy`) as a thread's agent: the arguments of a turn (the whole prompt
// travels among them, last), the parser of its stream-json output lines, its model listing, its
// sign-in note and its data folder.
//
// One `agy` process serves one turn; nothing is written to its input, and the reply ends when its
// output ends. The system prompt reaches it through QUORBELIN_SYSTEM_PROMPT, which a session-start
// hook in the turn's hooks folder reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "provider/parsed.h"
#include "provider/turn_view.h"
#include "provider/types/types.h"

namespace quorbelin::provider::antigravity {

// The configured program, else "agy" on the login search path or in the usual install folders.
std::optional<std::filesystem::path> antigravity_bin();

// Whether the program is there; its own sign-in state is not examined.
void auth(types::AgentStatus& status);

// The models the program lists ("agy models": one "id<TAB>label" a line), as the picker's options;
// empty when the listing fails.
std::vector<types::ModelOption> models();

// The program's data folder: ".gemini" in HOME, else in USERPROFILE; none when neither is set.
std::optional<std::filesystem::path> home();

// The launch folder whose per-turn folders carry a turn's hooks.
std::filesystem::path launch_dir();

// The arguments after the program name: output format, access mode, hooks folder, session, model,
// effort, and "--print=" with the prompt last.
std::vector<std::string> turn_args(const spec::TurnSpec& spec);

// Refuses, before anything is spawned, a turn whose prompt or system prompt is too long to be
// handed to the program at all (the program takes its prompt only on its command line).
Status fits(const spec::TurnSpec& spec);

// The items of one output line; none for a line it does not know.
std::vector<parsed::Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id);

}  // namespace quorbelin::provider::antigravity
