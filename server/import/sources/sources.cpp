/*
 * Collects the conversations of one source and turns a chosen one into a thread. The source picks
 * a reader, and the sessions it returns pass through one filter, so the rule about user messages
 * is the same for all five readers. A caller can then ask whether a session's folder makes it a
 * chat and hand the session to the conversion. That step consumes the session by value, moving its
 * texts into the new thread.
 */
#include "import/sources/sources.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.h"
#include "base/uuid.h"
#include "import/sources/antigravity.h"
#include "import/sources/claude.h"
#include "import/sources/codex.h"
#include "import/sources/files.h"
#include "import/sources/opencode.h"
#include "import/sources/t3.h"
#include "system/fs.h"
#include "threads/titles/titles.h"

namespace quorbelin::import::sessions {

namespace stdfs = std::filesystem;
using threads::messages::Message;
using threads::messages::MessageStatus;
using threads::messages::Role;

std::vector<Session> sessions(ImportSource source, AgentKind default_agent) {
  std::vector<Session> read;
  switch (source) {
    case ImportSource::Claude: read = claude::sessions(); break;
    case ImportSource::Codex: read = codex::sessions(); break;
    case ImportSource::Antigravity: read = antigravity::sessions(); break;
    case ImportSource::T3: read = t3::sessions(); break;
    case ImportSource::OpenCode: read = opencode::sessions(default_agent); break;
  }
  std::string_view name = json::display_name(source);
  size_t total = read.size();
  std::vector<Session> kept;
  // Kept sessions are moved out of `read`; a skipped one stays intact, so its id and folder can
  // still be logged below.
  for (auto& s : read) {
    if (std::ranges::any_of(s.messages, [](const SessionMessage& m) { return !m.assistant; })) {
      kept.push_back(std::move(s));
      continue;
    }
    files::note(fmt::format("{}: skipped {} ({}): no user message", name, s.id, s.folder));
  }
  files::note(fmt::format("{}: read {} conversations, {} with a user message", name, total, kept.size()));
  return kept;
}

bool is_chat_folder(const stdfs::path& folder) {
  std::error_code ec;
  // The error code overload does not throw: an empty path, a deleted folder or one that can't be
  // examined counts as no directory, and so as a chat.
  if (!stdfs::is_directory(folder, ec)) return true;
  auto home = files::home_folder();
  if (!home) return false;
  auto scratch = system::fs::components(*home / ".t3" / "scratch");
  auto parts = system::fs::components(folder);
  // The comparison goes part by part, so a sibling such as ".t3/scratch-old" does not match, while
  // the scratch folder itself does. The size test comes first because std::equal would otherwise
  // read past the end of a shorter `parts`.
  return parts.size() >= scratch.size() && std::equal(scratch.begin(), scratch.end(), parts.begin());
}

threads::types::Thread to_thread(Session session, std::optional<std::string> project_id) {
  threads::types::Thread t;
  t.id = uuid::v4();
  t.project_id = std::move(project_id);
  // A blank title counts as none, and the first user message supplies one instead. This must
  // happen before the loop below, which moves the message texts away.
  if (session.title && !unicode::trim(*session.title).empty()) {
    t.title = std::move(*session.title);
  } else if (auto first = std::ranges::find(session.messages, false, &SessionMessage::assistant);
             first != session.messages.end()) {
    auto no_attachment = [](std::string_view) { return false; };
    t.title = threads::title::title_from(threads::title::without_leading_attachments(first->text, no_attachment));
  } else {
    t.title = "Imported conversation";
  }
  t.agent = session.agent;
  t.model = std::move(session.model);
  t.access_mode = threads::types::AccessMode::Supervised;
  // Exactly one of the two ids is set: `session_id` for a session its agent can resume,
  // `imported_from` for one whose transcript has to be supplied, which also marks the context as
  // pending.
  if (session.needs_transcript) t.imported_from = session.id;
  else t.session_id = session.id;
  t.context_pending = session.needs_transcript;
  t.created_at = session.created;
  // The negated creation time gives a later session a smaller position: 2000 becomes -2000, below
  // the -1000 of an earlier one.
  t.position = -static_cast<int64_t>(session.created);
  for (auto& m : session.messages) {
    Message message;
    message.id = uuid::v4();
    message.role = m.assistant ? Role::Assistant : Role::User;
    message.text = std::move(m.text);
    message.created_at = m.time;
    message.status = MessageStatus::Complete;
    t.messages.emplace_back(std::move(message));
  }
  return t;
}

}  // namespace quorbelin::import::sessions
