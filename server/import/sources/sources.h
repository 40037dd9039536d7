// Reading one source through its reader, and what becomes of a session once it is imported:
// whether its folder makes it a chat, and the thread built from it.
//
//   auto found = import::sessions::sessions(ImportSource::Codex, AgentKind::Claude);
//   Thread t = import::sessions::to_thread(std::move(found[0]), project.id);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "import/sessions.h"
#include "threads/types.h"

namespace quorbelin::import::sessions {

// The sessions of one source that have a user message, in the reader's order; those without one
// are logged and left out. `default_agent` is the agent of OpenCode's sessions, which name none.
std::vector<Session> sessions(ImportSource source, AgentKind default_agent);

// Whether a session in this folder becomes a chat: the folder is not an existing directory, or it
// lies under ".t3/scratch" of the home folder.
bool is_chat_folder(const std::filesystem::path& folder);

// The thread of an imported session, in the project given (none: a chat). It starts supervised:
// its folder comes from another program's files, and its next turn must not run tools unasked.
threads::types::Thread to_thread(Session session, std::optional<std::string> project_id);

}  // namespace quorbelin::import::sessions
