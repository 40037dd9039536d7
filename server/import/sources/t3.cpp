/*
 * Reads threads from a SQLite database and returns them as sessions that resume under the agent's
 * own id. One query walks the threads; for each, a second looks up the native session id and a
 * third gathers the messages. Threads with an unknown provider, subagent threads and those without
 * a native id are passed over. Errors in the thread and message queries travel up as a Result to
 * `sessions_in`, which logs them and returns an empty list.
 */
#include "import/sources/t3.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "import/sources/database.h"
#include "base/json_members.h"
#include "import/sources/files.h"
#include "logging/core/log.h"
#include "system/time.h"

namespace quorbelin::import::t3 {

namespace stdfs = std::filesystem;
using sessions::AgentKind;
using sessions::Session;

namespace {

// `read` takes these columns by index, 0 to 5, so their order matters. The inner join leaves out a
// thread whose project row is missing, and without an ORDER BY the row order is SQLite's choice.
constexpr std::string_view kThreads =
    "SELECT t.thread_id, t.title, t.default_provider, t.created_at, p.workspace_root,\n                "
    "t.payload_json\n         FROM orchestration_v2_projection_threads t\n         JOIN projection_projects p ON "
    "p.project_id = t.project_id\n         WHERE t.deleted_at IS NULL AND t.archived_at IS NULL";
constexpr std::string_view kProviders =
    "SELECT payload_json FROM orchestration_v2_projection_provider_threads\n         WHERE thread_id = ?1 AND "
    "provider = ?2 ORDER BY updated_at DESC";
// Rows still marked as streaming are left out, so only finished messages are imported.
constexpr std::string_view kMessages =
    "SELECT role, payload_json FROM orchestration_v2_projection_messages\n         WHERE thread_id = ?1 AND "
    "streaming = 0 ORDER BY created_at";

// Text that does not parse reads as an empty document.
Json document(const std::string& text) {
  // An empty document lets callers look up members without a separate error path: one malformed
  // payload costs its own values, not the whole import.
  auto value = json::parse(text);
  return value ? std::move(*value) : Json();
}

// Matches the provider names exactly, case included; with no result, `read` logs the thread and
// skips it.
std::optional<AgentKind> agent_of(std::string_view provider) {
  if (provider == "codex") return AgentKind::Codex;
  if (provider == "claudeAgent") return AgentKind::Claude;
  return std::nullopt;
}

// The agent program's own session id: the first found among the provider rows, newest first.
// Rows that cannot be read, and a failing statement, are passed over.
std::optional<std::string> native_id(database::Statement& providers, const std::string& thread,
                                     const std::string& provider) {
  if (!providers.bind(thread)) return std::nullopt;
  // ?2 is the provider: the statement's second parameter.
  if (!providers.bind_second(provider)) return std::nullopt;
  while (true) {
    auto row = providers.step();
    // A failed step and the end of the rows both end the search; only a row with an unreadable
    // payload moves on to the next.
    if (!row || !*row) return std::nullopt;
    auto payload = providers.text(0);
    if (!payload) continue;
    Json value = document(*payload);
    const Json* ref = files::find_member(value, "nativeThreadRef");
    // The id is copied into the result, because `value` is destroyed when this iteration ends.
    if (const std::string* id = ref ? json::text_at(*ref, "nativeId") : nullptr) return *id;
  }
}

// The three statements are prepared once and bound anew for each thread. A TRY that fails anywhere
// here abandons the sessions already collected, whereas `native_id` turns its failures into a
// missing id.
Result<std::vector<Session>> read(database::Database& db) {
  auto threads = TRY(db.prepare(kThreads));
  auto providers = TRY(db.prepare(kProviders));
  auto messages = TRY(db.prepare(kMessages));
  std::vector<Session> out;
  while (TRY(threads.step())) {
    auto thread = TRY(threads.text(0));
    auto title = TRY(threads.text(1));
    auto provider = TRY(threads.text(2));
    auto created_at = TRY(threads.text(3));
    auto root = TRY(threads.text(4));
    auto payload_text = TRY(threads.text(5));
    auto agent = agent_of(provider);
    if (!agent) {
      files::note(fmt::format("T3: skipped {}: provider {} can't be resumed", thread, provider));
      continue;
    }
    Json payload = document(payload_text);
    if (const Json* lineage = files::find_member(payload, "lineage")) {
      const std::string* relation = json::text_at(*lineage, "relationshipToParent");
      // Subagent threads are dropped without a log line, before the id lookup and the message
      // query are spent on them.
      if (relation && *relation == "subagent") continue;
    }
    auto id = native_id(providers, thread, provider);
    if (!id) {
      files::note(fmt::format("T3: skipped {}: no native session id", thread));
      continue;
    }
    Session s;
    s.id = std::move(*id);
    // A creation time that doesn't parse becomes 0, which is then also the fallback time for this
    // thread's messages.
    s.created = system::time::parse_rfc3339_ms(created_at).value_or(0);
    TRY(messages.bind(thread));
    while (TRY(messages.step())) {
      auto role = TRY(messages.text(0));
      auto body = TRY(messages.text(1));
      if (role != "user" && role != "assistant") continue;
      Json message = document(body);
      uint64_t time = s.created;
      if (const std::string* stamp = json::text_at(message, "createdAt"))
        time = system::time::parse_rfc3339_ms(*stamp).value_or(s.created);
      const std::string* text = json::text_at(message, "text");
      // A message without text is still passed on, as an empty string, with the thread's creation
      // time if it has no usable stamp of its own.
      sessions::push_merged(s.messages, role == "assistant", text ? *text : std::string(), time);
    }
    const std::string* worktree = json::text_at(payload, "worktreePath");
    // The thread's worktree wins over the project's root, so the session resumes in the folder it
    // worked in.
    s.folder = worktree ? *worktree : std::move(root);
    // The placeholder title is left unset, so that `to_thread` derives one from the first user
    // message.
    if (title != "New thread") s.title = std::move(title);
    if (const Json* selection = files::find_member(payload, "modelSelection"))
      if (const std::string* model = json::text_at(*selection, "model")) s.model = *model;
    // The native id is enough to resume, so `to_thread` stores it as `session_id` and leaves no
    // context pending.
    s.needs_transcript = false;
    s.subagent = false;
    s.agent = *agent;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::vector<Session> sessions_in(const stdfs::path& path) {
  files::note(fmt::format("T3: reading {} (exists: {})", path.string(), files::is_regular(path)));
  if (!files::is_regular(path)) return {};
  // TRY returns from the enclosing function, so the work sits in a lambda that returns a Result;
  // its error can then be logged here. The database closes when the lambda ends, after the
  // statements made in `read` are gone.
  auto read_all = [&]() -> Result<std::vector<Session>> {
    auto db = TRY(database::Database::open(path));
    return read(db);
  };
  auto result = read_all();
  if (result) return std::move(*result);
  log_warning("quorbelin_server::import::t3", "couldn't read T3 Code threads: {}", result.error());
  files::note(fmt::format("T3: couldn't read the database: {}", result.error()));
  return {};
}

std::vector<Session> sessions() {
  auto home = files::home_folder();
  if (!home) {
    files::note("T3: no home folder");
    return {};
  }
  return sessions_in(*home / ".t3/userdata/statev2.sqlite");
}

}  // namespace quorbelin::import::t3
