// Claude Code's conversations: one JSON Lines file per conversation in the folder of the project
// it ran in, under "projects" of Claude Code's folder, and the runs of its sub-agents in a
// "subagents" folder beside them. Each file becomes one session under Claude Code's own id, so the
// thread made from it resumes the conversation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "import/sessions.h"

namespace quorbelin::import::claude {

// Every conversation, in the order the folders list (unsorted). Never fails: what it skips is
// written to the imports log.
std::vector<sessions::Session> sessions();

// One conversation file; none (logged) when it cannot be read or names no session or folder.
std::optional<sessions::Session> read_file(const std::filesystem::path& path);

// The texts of the text blocks of a message's content array, in order.
std::vector<std::string> user_text(const Json& content);
std::vector<std::string> assistant_text(const Json& content);

}  // namespace quorbelin::import::claude
