// Where Claude Code keeps its files and what they say: its folder, its user file, the model it is
// set to use and whether the person has signed in. Everything here only reads; no Claude Code file
// is written, and nothing is cached: each call reads the files (and runs the program) afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/types/types.h"

namespace quorbelin::provider::claude::config {

// Claude Code's folder: CLAUDE_CONFIG_DIR as it stands, else ".claude" in HOME, else in
// USERPROFILE; none when none of them is set.
std::optional<std::filesystem::path> home();

// The user file ".claude.json": in CLAUDE_CONFIG_DIR, else HOME, else USERPROFILE, else relative to
// the working folder.
std::filesystem::path settings_file();

// The model Claude Code uses when none is given: ANTHROPIC_MODEL when set and not blank (as set),
// else the string "model" of the folder's "settings.json"; otherwise none.
std::optional<std::string> configured_model();

// Asks the program ("auth status") whether it is signed in and fills `signed_in` and `detail`.
// Every failure reads as not signed in (and leaves `signed_in` as it was).
void auth(types::AgentStatus& status);

// Claude Code's cached models as the picker's options, in the catalogue's order.
std::vector<types::ModelOption> models();

}  // namespace quorbelin::provider::claude::config
