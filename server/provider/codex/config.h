// Where Codex keeps its files and what they say: its home folder, the model its configuration
// selects, whether the person has signed in, its session files, and which of its models the
// pickers offer. Everything here only reads and keeps nothing: each call reads the files (and runs
// the program) afresh. Missing or unreadable files give none or an empty list, never an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "provider/types/types.h"

namespace quorbelin::provider::codex::config {

// Codex's home folder: CODEX_HOME as it stands, else ".codex" in HOME, else in USERPROFILE; none
// when none of them is set.
std::optional<std::filesystem::path> home();

// The model "config.toml" in the home selects: the selected profile's "model" when that profile
// has one, else the top-level "model"; none unless that value is a string.
std::optional<std::string> configured_model();

// Asks the program ("login status") whether it is signed in and fills `signed_in` and `detail`.
void auth(types::AgentStatus& status);

// A session file and when it was last changed (the Unix epoch when that cannot be read).
using Rollout = std::pair<std::chrono::system_clock::time_point, std::filesystem::path>;

// The ".jsonl" files below `folder`, in the order of a depth-first walk, unsorted. Links are taken
// as they are and never walked into, so a link loop cannot make the walk endless; a file reached
// under two names is listed once. Unreadable folders and entries are passed over.
std::vector<Rollout> rollout_files(const std::filesystem::path& folder);

// The models the pickers offer: the listed ones, in order.
std::vector<types::ModelOption> models(const std::vector<types::CodexModel>& models);

}  // namespace quorbelin::provider::codex::config
