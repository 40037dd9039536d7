/*
 * Reads conversations out of an SQLite database and returns them as Session values. Control runs
 * from sessions, which finds the path, through sessions_in and read_database, which probes for
 * tables, to read, which prepares statements just for tables that exist and fills one Session per
 * row. Below sessions_in a failure travels up through Result and TRY, so one failed query or
 * column read drops the sessions already gathered. sessions_in turns that error into log lines and
 * an empty list.
 */
#include "import/sources/opencode.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "import/sources/files.h"
#include "logging/core/log.h"

namespace quorbelin::import::opencode {

namespace stdfs = std::filesystem;
using sessions::AgentKind;
using sessions::Session;
using sessions::SessionMessage;

namespace {

constexpr std::string_view kTableTest = "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)";
// The column order is a contract with read, which fetches columns by position 0 to 4, so
// kSessionsV2 and kBoth must list the same columns in the same order.
constexpr std::string_view kSessions =
    "SELECT id, title, directory, time_created, parent_id IS NOT NULL\n             FROM session WHERE "
    "time_archived IS NULL";
constexpr std::string_view kSessionsV2 =
    "SELECT id, title, directory, time_created, parent_id IS NOT NULL\n             FROM session_v2 WHERE "
    "time_archived IS NULL";
// An id held by both tables is taken from session alone: with a and b in session, b and c in
// session_v2, the result is a, b, c. The inner SELECT does not filter on time_archived, so an id
// archived in session stays out even if its session_v2 row is unarchived.
constexpr std::string_view kBoth =
    "SELECT id, title, directory, time_created, parent_id IS NOT NULL\n             FROM session WHERE "
    "time_archived IS NULL\n             UNION ALL\n             SELECT id, title, directory, time_created, "
    "parent_id IS NOT NULL\n             FROM session_v2 WHERE time_archived IS NULL AND id NOT IN (SELECT id FROM "
    "session)";
// The type filter is what lets v2_session_messages count whatever is not "user" as the assistant.
constexpr std::string_view kV2Messages =
    "SELECT type, data, time_created FROM session_message\n         WHERE session_id = ?1 AND type IN ('user', "
    "'assistant') ORDER BY seq";
constexpr std::string_view kMessages = "SELECT id, data, time_created FROM message WHERE session_id = ?1 ORDER BY time_created";
constexpr std::string_view kParts = "SELECT data FROM part WHERE message_id = ?1 ORDER BY time_created, id";

std::string_view truth(bool value) { return value ? "true" : "false"; }

// A missing member or one of another type counts as false: the string "true" does not pass.
bool is_true(const Json& object, const char* key) {
  const Json* v = files::find_member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

struct Tables {
  bool session = false, session_v2 = false, older = false, session_message = false;
};

Result<std::vector<Session>> read(database::Database& db, const Tables& tables, AgentKind agent) {
  // Falling through to kSessionsV2 is right only because read_database has already returned when
  // neither table exists.
  auto list = TRY(db.prepare(tables.session && tables.session_v2 ? kBoth : tables.session ? kSessions : kSessionsV2));
  // SQLite refuses to prepare a query on a missing table, so these stay empty unless their tables
  // were found. Each is prepared once and bound again for every session or message.
  std::optional<database::Statement> v2, messages, parts;
  if (tables.session_message) v2.emplace(TRY(db.prepare(kV2Messages)));
  if (tables.older) {
    messages.emplace(TRY(db.prepare(kMessages)));
    parts.emplace(TRY(db.prepare(kParts)));
  }
  std::vector<Session> out;
  while (TRY(list.step())) {
    Session s;
    s.id = TRY(list.text(0));
    s.title = TRY(list.optional_text(1));
    s.folder = TRY(list.text(2));
    s.created = static_cast<uint64_t>(TRY(list.integer(3)));
    s.subagent = TRY(list.integer(4)) != 0;
    s.needs_transcript = true;
    s.agent = agent;
    std::string_view source = "session_message";
    if (v2) s.messages = TRY(v2_session_messages(*v2, s.id));
    // The older tables are a fallback for a session that session_message gave nothing for; the two
    // sources are never mixed within one session.
    if (s.messages.empty() && messages) {
      s.messages = TRY(session_messages(*messages, *parts, s.id));
      source = "message/part";
    }
    files::note(fmt::format("OpenCode: {} ({}): {} messages from {}", s.id, s.folder, s.messages.size(), source));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<Session>> read_database(const stdfs::path& path, AgentKind agent) {
  auto db = TRY(database::Database::open(path));
  Tables tables;
  tables.session = TRY(has_table(db, "session"));
  tables.session_v2 = TRY(has_table(db, "session_v2"));
  // Having neither table is a success with no sessions, so sessions_in logs no warning for it.
  if (!tables.session && !tables.session_v2) {
    files::note("OpenCode: no session or session_v2 table");
    return std::vector<Session>();
  }
  tables.session_message = TRY(has_table(db, "session_message"));
  // The older layout needs both tables, since message rows hold the role and part rows the text.
  if (TRY(has_table(db, "message"))) tables.older = TRY(has_table(db, "part"));
  files::note(fmt::format("OpenCode: tables: session {}, session_v2 {}, message/part {}, session_message {}",
                          truth(tables.session), truth(tables.session_v2), truth(tables.older),
                          truth(tables.session_message)));
  return read(db, tables, agent);
}

}  // namespace

Result<bool> has_table(database::Database& db, std::string_view name) {
  auto test = TRY(db.prepare(kTableTest));
  TRY(test.bind(name));
  if (!TRY(test.step())) return false;
  return TRY(test.integer(0)) != 0;
}

Result<std::vector<SessionMessage>> v2_session_messages(database::Statement& rows, std::string_view id) {
  std::vector<SessionMessage> out;
  TRY(rows.bind(id));
  while (TRY(rows.step())) {
    bool assistant = TRY(rows.text(0)) != "user";
    auto data = TRY(rows.text(1));
    uint64_t time = static_cast<uint64_t>(TRY(rows.integer(2)));
    auto value = json::parse(data);
    // Unparsable JSON costs this row alone, while a failed column read above ends the whole
    // import.
    if (!value) continue;
    std::string text;
    if (!assistant) {
      if (const std::string* t = json::text_at(*value, "text")) text = *t;
    } else if (const Json* content = files::find_member(*value, "content"); content && content->is_array()) {
      for (const auto& part : *content) {
        const std::string* type = json::text_at(part, "type");
        const std::string* t = json::text_at(part, "text");
        if (!type || *type != "text" || !t) continue;
        // The test is on the text so far, so an empty first part brings no separator: "" then "b"
        // gives "b".
        if (!text.empty()) text += "\n\n";
        text += *t;
      }
    }
    sessions::push_merged(out, assistant, std::move(text), time);
  }
  return out;
}

Result<std::vector<SessionMessage>> session_messages(database::Statement& messages, database::Statement& parts,
                                                     std::string_view id) {
  std::vector<SessionMessage> out;
  TRY(messages.bind(id));
  while (TRY(messages.step())) {
    auto message_id = TRY(messages.text(0));
    auto data = TRY(messages.text(1));
    uint64_t time = static_cast<uint64_t>(TRY(messages.integer(2)));
    auto value = json::parse(data);
    if (!value) continue;
    const std::string* role = json::text_at(*value, "role");
    // kMessages does not filter by role as kV2Messages does by type, so other roles are dropped
    // here.
    if (!role || (*role != "user" && *role != "assistant")) continue;
    std::string text;
    bool first = true;
    // The part rows are stepped through while messages is still in the middle of its own rows,
    // which is why the two need separate statements.
    TRY(parts.bind(message_id));
    while (TRY(parts.step())) {
      auto part = json::parse(TRY(parts.text(0)));
      if (!part) continue;
      const std::string* type = json::text_at(*part, "type");
      const std::string* t = json::text_at(*part, "text");
      if (!type || *type != "text" || is_true(*part, "synthetic") || is_true(*part, "ignored") || !t) continue;
      // Separators follow the count of kept parts, not the text: "" then "b" gives a blank line
      // before "b", unlike in v2_session_messages.
      if (!first) text += "\n\n";
      text += *t;
      first = false;
    }
    sessions::push_merged(out, *role == "assistant", std::move(text), time);
  }
  return out;
}

std::vector<Session> sessions_in(const stdfs::path& path, AgentKind default_agent) {
  files::note(fmt::format("OpenCode: reading {} (exists: {})", path.string(), files::is_regular(path)));
  // A missing file is no error: the note above records it and no warning is logged.
  if (!files::is_regular(path)) return {};
  auto read = read_database(path, default_agent);
  if (read) return std::move(*read);
  log_warning("quorbelin_server::import::opencode", "couldn't read OpenCode sessions: {}", read.error());
  files::note(fmt::format("OpenCode: couldn't read the database: {}", read.error()));
  return {};
}

std::vector<Session> sessions(AgentKind default_agent) {
  auto home = files::home_folder();
  if (!home) {
    files::note("OpenCode: no home folder");
    return {};
  }
  return sessions_in(*home / ".local/share/opencode/opencode.db", default_agent);
}

}  // namespace quorbelin::import::opencode
