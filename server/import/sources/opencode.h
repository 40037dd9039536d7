// OpenCode's conversations, from its SQLite database: sessions in "session" or "session_v2",
// messages in "message" with "part" or in "session_message", whichever generations the database
// holds. OpenCode cannot resume a session it is handed, so every session carries its
// conversation over as a transcript.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "import/sessions.h"
#include "import/sources/database.h"

namespace quorbelin::import::opencode {

// Every unarchived session, in row order, each with `agent` the default agent. Never fails: a
// database error empties the list (logged).
std::vector<sessions::Session> sessions(sessions::AgentKind default_agent);
// The same on a database file at `path` (the home folder's database for `sessions`).
std::vector<sessions::Session> sessions_in(const std::filesystem::path& path, sessions::AgentKind default_agent);

Result<bool> has_table(database::Database& db, std::string_view name);
Result<std::vector<sessions::SessionMessage>> v2_session_messages(database::Statement& messages, std::string_view id);
Result<std::vector<sessions::SessionMessage>> session_messages(database::Statement& messages,
                                                               database::Statement& parts, std::string_view id);

}  // namespace quorbelin::import::opencode
