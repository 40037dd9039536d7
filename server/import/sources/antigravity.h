// The Antigravity CLI's conversations: one folder per project under "tmp" of its data folder, one
// chat file per conversation in that folder's "chats". The project folder of a conversation comes
// from the CLI's "projects.json", else from the ".project_root" file in the project's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "import/sessions.h"

namespace quorbelin::import::antigravity {

// A single-JSON chat file larger than this is not read.
inline constexpr uint64_t kChatFileLimit = uint64_t{256} << 20;

// Every conversation, in the order of the "tmp" listing and then of each "chats" listing. Never
// fails.
std::vector<sessions::Session> sessions();

// Project name → folder from a parsed "projects.json": of two folders with one name, the one whose
// path sorts last byte-wise.
std::map<std::string, std::string> project_roots(const Json& projects);

// One chat file of a project in `folder`; none (logged) when it cannot be read or recognised.
std::optional<sessions::Session> read_chat(const std::filesystem::path& path, const std::string& folder);

// The session of a conversation object or header; none when its "sessionId" is not text.
std::optional<sessions::Session> session(const Json& conversation, const std::string& folder,
                                         std::vector<sessions::SessionMessage> messages);

// One record ("user" or "gemini") added to the messages; anything else adds nothing.
void push_record(std::vector<sessions::SessionMessage>& messages, const Json& record, uint64_t default_time);

// The "text" strings of a content array's parts, in order.
std::vector<std::string> content_text(const Json& content);

}  // namespace quorbelin::import::antigravity
