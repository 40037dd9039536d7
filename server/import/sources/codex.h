// Codex's conversations: one rollout file (JSON Lines) per Codex thread below "sessions" of its
// home folder, and the names the person gave threads in "session_index.jsonl". Each rollout becomes
// one session under its Codex thread id, so the thread made from it resumes the conversation.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "import/sessions.h"

namespace quorbelin::import::codex {

// Every conversation, in the order the rollout files are listed (unsorted). Never fails.
std::vector<sessions::Session> sessions();

// Thread id → name from the index file's text; a later line for an id wins.
std::map<std::string, std::string, std::less<>> thread_names(std::string_view text);

// One rollout file; none (logged) when it cannot be opened or has no proper header.
std::optional<sessions::Session> read_rollout(const std::filesystem::path& path,
                                              const std::map<std::string, std::string, std::less<>>& names);

// The "text" strings of the content items of that kind, joined with line breaks.
std::string joined_text(const Json& content, std::string_view kind);

}  // namespace quorbelin::import::codex
