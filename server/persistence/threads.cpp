#include "persistence/threads.h"

#include <SQLiteCpp/Statement.h>

#include <unordered_map>

#include "persistence/codec.h"
#include "system/text.h"

namespace quorbelin::persistence::threads {
namespace {

using ::quorbelin::backgrounds::ChatBackground;
using ::quorbelin::threads::messages::Approval;
using ::quorbelin::threads::messages::Attachment;
using ::quorbelin::threads::messages::MessagePart;
using ::quorbelin::threads::messages::MessageStatus;
using ::quorbelin::threads::messages::PlanStep;
using ::quorbelin::threads::messages::Refusal;
using ::quorbelin::threads::messages::Role;
using ::quorbelin::threads::messages::TokenUsage;
using ::quorbelin::threads::messages::ToolCall;
using ::quorbelin::threads::messages::TurnChecks;
using ::quorbelin::threads::messages::TurnTrees;
using ::quorbelin::threads::types::AccessMode;
using ::quorbelin::threads::types::AgentKind;
using ::quorbelin::threads::types::Goal;
using ::quorbelin::threads::types::ProviderSlashCommand;
using ::quorbelin::threads::types::ThreadParent;

std::string key_for(std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  key.append(id);
  return key;
}

Thread read_thread(SQLite::Statement& row) {
  Thread t;
  t.id = column::text(row, 0);
  t.project_id = column::opt_text(row, 1);
  t.title = column::text(row, 2);
  t.agent = column::enumeration<AgentKind>(row, 3);
  t.model = column::opt_text(row, 4);
  t.session_id = column::opt_text(row, 5);
  t.created_at = column::u64(row, 6);
  t.access_mode = column::enumeration<AccessMode>(row, 7);
  t.goal = column::record<Goal>(row, 8);
  t.position = column::i64(row, 9);
  t.folder_id = column::opt_text(row, 10);
  t.effort = column::opt_text(row, 11);
  t.archived_at = column::opt_u64(row, 12);
  t.parent = column::record<ThreadParent>(row, 13);
  t.plan_mode = column::flag(row, 14);
  t.slash_commands = column::list<ProviderSlashCommand>(row, 15);
  t.imported_from = column::opt_text(row, 16);
  t.context_pending = column::flag(row, 17);
  t.role = column::opt_text(row, 18);
  t.role_pending = column::flag(row, 19);
  return t;
}

Message read_message(SQLite::Statement& row) {
  Message m;
  m.id = column::text(row, 0);
  m.role = column::enumeration<Role>(row, 1);
  m.text = column::text(row, 2);
  m.created_at = column::u64(row, 3);
  m.status = column::enumeration<MessageStatus>(row, 4);
  m.tools = column::list<ToolCall>(row, 5);
  m.plan = column::list<PlanStep>(row, 6);
  m.files = column::list<std::string>(row, 7);
  m.error = column::opt_text(row, 8);
  m.approvals = column::list<Approval>(row, 9);
  m.attachments = column::list<Attachment>(row, 10);
  m.steer = column::flag(row, 11);
  m.finished_at = column::opt_u64(row, 12);
  m.usage = column::record<TokenUsage>(row, 13);
  m.queued = column::flag(row, 14);
  m.parts = column::list<MessagePart>(row, 15);
  m.cut_off = column::flag(row, 16);
  m.refusal = column::record<Refusal>(row, 17);
  m.turn = column::record<TurnTrees>(row, 18);
  m.checks = column::record<TurnChecks>(row, 19);
  ::quorbelin::threads::messages::share_text(m);
  return m;
}

// The per-thread keys' values, in the order of thread_state_keys; none deletes the key.
std::array<std::optional<std::string>, 4> state_values(const Thread& t) {
  std::array<std::optional<std::string>, 4> values;
  if (t.compact_window) values[0] = std::to_string(*t.compact_window);
  values[1] = opt_json_or_throw(t.chat_background);
  // emplace, not "= \"1\"": g++ 12 at -O3 warns of an oversized copy in the assignment.
  if (t.favorite) values[2].emplace("1");
  if (t.pinned) values[3].emplace("1");
  return values;
}

constexpr const char* kUpsertState =
    "INSERT INTO app_state (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value "
    "WHERE app_state.value IS NOT excluded.value";
constexpr const char* kDeleteState = "DELETE FROM app_state WHERE key = ?1";

void write_state(Statements& statements, const std::string& key, const std::optional<std::string>& value) {
  if (value) {
    auto upsert = statements.use(kUpsertState);
    bind_all(*upsert, key, *value);
    upsert->exec();
  } else {
    auto remove = statements.use(kDeleteState);
    bind_all(*remove, key);
    remove->exec();
  }
}

constexpr const char* kThreadColumns =
    "SELECT id, project_id, title, agent, model, session_id, created_at, access_mode, goal, "
    "position, folder_id, effort, archived_at, parent, plan_mode, slash_commands, "
    "imported_from, context_pending, role, role_pending "
    "FROM threads ORDER BY position";

// A message's tool calls come from `message_tools`, or from the row itself when it was written
// before they moved there; '' says they are rows of `message_tool_calls` (calls_are_rows).
#define MESSAGE_COLUMNS                                                                                       \
  "id, role, text, created_at, status, "                                                                      \
  "COALESCE((SELECT mt.tools FROM message_tools mt WHERE mt.message_id = messages.id), messages.tools), "     \
  "plan, files, error, approvals, attachments, steer, finished_at, "                                          \
  "usage, queued, parts, cut_off, refusal, turn, checks"

constexpr const char* kThreadMessages =
    "SELECT " MESSAGE_COLUMNS " FROM messages WHERE thread_id = ?1 ORDER BY position";

// The last message of every thread, from the copy the schema keeps of it beside the thread rows: one
// pass over a table as small as the thread list. A thread whose last message's calls changed one by
// one since their copy was written reads them where the message's own row says they are.
constexpr const char* kLastMessages =
    "SELECT l.id, l.role, l.text, l.created_at, l.status, "
    "CASE WHEN EXISTS (SELECT 1 FROM last_message_calls_changed c WHERE c.thread_id = l.thread_id) "
    "THEN COALESCE((SELECT mt.tools FROM message_tools mt WHERE mt.message_id = l.id), "
    "(SELECT m.tools FROM messages m WHERE m.id = l.id)) "
    "ELSE COALESCE(lt.tools, '[]') END, l.plan, l.files, l.error, "
    "l.approvals, l.attachments, l.steer, l.finished_at, l.usage, l.queued, l.parts, l.cut_off, l.refusal, l.turn, "
    "l.checks, l.thread_id, l.position FROM last_messages l LEFT JOIN last_message_tools lt ON lt.thread_id = l.thread_id";

// The condition of the waiting messages' index; a query uses the index only when it names the
// same condition.
#define WAITING_MESSAGES "(queued <> 0 OR instr(approvals, '\"status\":\"pending\"') > 0)"
#define STREAMING_MESSAGES "status = 'streaming'"
// Guarded by json_valid: json_extract fails the whole statement on a damaged column, which must cost
// nothing but that message's record.
#define RUNNING_CHECKS \
  "(CASE WHEN json_valid(checks) THEN json_extract(checks, '$.status') END) = 'running'"

constexpr const char* kWaitingMessages =
    "SELECT " MESSAGE_COLUMNS ", thread_id, position FROM messages INDEXED BY messages_waiting "
    "WHERE " WAITING_MESSAGES " ORDER BY thread_id, position, rowid";

// The text appended beside the rows of one thread's messages, and beside every row, in the order
// it was stored (a new row's id is always past every id left in the table).
constexpr const char* kThreadAppends =
    "SELECT a.message_id, a.text, a.at, a.tool FROM message_appends a JOIN messages m ON m.id = a.message_id "
    "WHERE m.thread_id = ?1 ORDER BY a.rowid";
constexpr const char* kAllAppends = "SELECT message_id, text, at, tool FROM message_appends ORDER BY rowid";

// Adds each appended run of `select` (message id, text, time, tool) to the message `find` gives for
// its id, as the run was added when it was stored: a run with a tool id is a tool call's part, the
// call being among the message's calls already. Runs of messages not found are passed over.
template <class Find>
void add_appends(SQLite::Statement& select, Find&& find) {
  std::string last_id;
  Message* last = nullptr;
  while (select.executeStep()) {
    std::string_view id = column::view(select, 0);
    if (id != last_id || last_id.empty()) {
      last_id = id;
      last = find(id);
    }
    if (!last) continue;
    auto at = static_cast<uint64_t>(column::i64(select, 2));
    if (auto tool = column::opt_text(select, 3))
      ::quorbelin::threads::messages::add_tool_part(*last, std::move(*tool), at);
    else
      ::quorbelin::threads::messages::append_text(*last, column::view(select, 1), at);
  }
}

// Whether the row just read keeps its message's tool calls as rows of `message_tool_calls`.
bool calls_are_rows(SQLite::Statement& row) { return column::view(row, 5).empty(); }

constexpr const char* kToolCalls = "SELECT call FROM message_tool_calls WHERE message_id = ?1 ORDER BY place";

// Reads the calls of a message that keeps them as rows. A row that does not read is passed over,
// as a whole list that does not read gives none.
void read_calls(SQLite::Statement& select, Message& m) {
  select.reset();
  bind_all(select, m.id);
  while (select.executeStep())
    if (auto call = from_json_record<ToolCall>(column::view(select, 0))) m.tools.push_back(std::move(*call));
}

// Every row of `select` (its message columns first, then thread id and position), by thread.
void read_listed(SQLite::Statement& select, SQLite::Statement& calls,
                 std::unordered_map<std::string, std::vector<std::pair<int64_t, Message>>>& out) {
  while (select.executeStep()) {
    Message m = read_message(select);
    if (calls_are_rows(select)) read_calls(calls, m);
    int64_t position = column::i64(select, 21);
    out[std::string(column::view(select, 20))].emplace_back(position, std::move(m));
  }
}

void write_call(Statements& statements, const std::string& message_id, int64_t place, const std::string& call) {
  auto upsert = statements.use(
      "INSERT INTO message_tool_calls (message_id, place, call) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (message_id, place) DO UPDATE SET call = excluded.call "
      "WHERE message_tool_calls.call IS NOT excluded.call");
  bind_all(*upsert, message_id, place, call);
  upsert->exec();
}

}  // namespace

std::optional<uint64_t> parse_compact_window(std::string_view text) {
  return system::text::parse_unsigned<uint64_t>(text);
}

std::array<std::string, 4> thread_state_keys(std::string_view thread_id) {
  return {key_for(kCompactWindowKey, thread_id), key_for(kChatBackgroundKey, thread_id),
          key_for(kFavoriteKey, thread_id), key_for(kPinnedKey, thread_id)};
}

DbResult<std::vector<Thread>> load_thread_rows(Connection& conn) {
  return catching([&] {
    // Counted first (one pass over the smallest index): growing the list would move every thread
    // read so far, several times over, which costs more than the reading of the rows.
    std::vector<Thread> threads;
    threads.reserve(static_cast<size_t>(conn.execAndGet("SELECT count(*) FROM threads").getInt64()));
    SQLite::Statement rows(conn, kThreadColumns);
    while (rows.executeStep()) threads.push_back(read_thread(rows));

    // One query for the flags of every thread.
    std::unordered_map<std::string, std::string> state;
    SQLite::Statement keys(conn,
                           "SELECT key, value FROM app_state WHERE key LIKE 'compact-window:%' "
                           "OR key LIKE 'chat-background:%' OR key LIKE 'favorite:%' OR key LIKE 'pinned:%'");
    while (keys.executeStep()) state.emplace(column::text(keys, 0), column::text(keys, 1));
    if (state.empty()) return threads;

    for (Thread& t : threads) {
      auto [compact, background, favorite, pinned] = thread_state_keys(t.id);
      if (auto it = state.find(compact); it != state.end()) t.compact_window = parse_compact_window(it->second);
      if (auto it = state.find(background); it != state.end())
        t.chat_background = from_json_record<ChatBackground>(it->second);
      t.favorite = state.contains(favorite);
      t.pinned = state.contains(pinned);
    }
    return threads;
  });
}

DbResult<Messages> load_messages(Statements& statements, std::string_view thread_id) {
  return catching([&] {
    Messages messages;
    auto select = statements.use(kThreadMessages);
    bind_all(*select, std::string(thread_id));
    std::vector<size_t> with_rows;
    while (select->executeStep()) {
      if (calls_are_rows(*select)) with_rows.push_back(messages.size());
      messages.emplace_back(read_message(*select));
    }
    if (!with_rows.empty()) {
      auto calls = statements.use(kToolCalls);
      for (size_t i : with_rows) read_calls(*calls, messages[i].mut());
    }
    auto appended = statements.use(kThreadAppends);
    bind_all(*appended, std::string(thread_id));
    add_appends(*appended, [&](std::string_view id) -> Message* {
      auto* m = ::quorbelin::threads::messages::find_message(messages, id);
      return m ? &m->mut() : nullptr;
    });
    return messages;
  });
}

DbResult<std::vector<Thread>> load_threads(Connection& conn) {
  auto threads = load_thread_rows(conn);
  if (!threads) return threads;
  Statements statements(conn);
  for (Thread& t : *threads) {
    auto messages = load_messages(statements, t.id);
    if (!messages) return std::unexpected(messages.error());
    t.messages = std::move(*messages);
  }
  return threads;
}

DbResult<std::unordered_map<std::string, Messages>> load_listed_messages(Connection& conn) {
  return catching([&] {
    std::unordered_map<std::string, std::vector<std::pair<int64_t, Message>>> found;
    SQLite::Statement calls(conn, kToolCalls);
    SQLite::Statement last(conn, kLastMessages);
    read_listed(last, calls, found);
    SQLite::Statement waiting(conn, kWaitingMessages);
    read_listed(waiting, calls, found);

    std::unordered_map<std::string, Messages> listed;
    listed.reserve(found.size());
    for (auto& [id, list] : found) {
      // The last message was read first; the waiting ones follow in order and may include it.
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      Messages& out = listed[id];
      out.reserve(list.size());
      for (auto& [position, m] : list) {
        if (!out.empty() && out.back()->id == m.id) continue;
        out.emplace_back(std::move(m));
      }
    }
    // Appended text is left only by a reply that was streaming when the application stopped, so
    // the whole table is small; it is read at once and matched by id.
    SQLite::Statement appended(conn, kAllAppends);
    add_appends(appended, [&](std::string_view id) -> Message* {
      for (auto& [thread, messages] : listed)
        if (auto* m = ::quorbelin::threads::messages::find_message(messages, id)) return &m->mut();
      return nullptr;
    });
    return listed;
  });
}

DbStatus ensure_open_indexes(Connection& conn) {
  return catching([&] {
    conn.exec("CREATE INDEX IF NOT EXISTS messages_streaming ON messages (thread_id) WHERE " STREAMING_MESSAGES ";"
              "CREATE INDEX IF NOT EXISTS messages_waiting ON messages (thread_id, position) WHERE " WAITING_MESSAGES ";"
              "CREATE INDEX IF NOT EXISTS messages_checks_running ON messages (thread_id) WHERE " RUNNING_CHECKS);
  });
}

DbResult<std::vector<std::string>> running_checks_threads(Connection& conn) {
  return catching([&] {
    std::vector<std::string> ids;
    SQLite::Statement select(conn, "SELECT DISTINCT thread_id FROM messages INDEXED BY messages_checks_running WHERE "
                                   RUNNING_CHECKS);
    while (select.executeStep()) ids.push_back(column::text(select, 0));
    return ids;
  });
}

DbStatus cancel_streaming(Connection& conn) {
  return catching([&] {
    // Not the person's stop: the reply ends as failed, with a sentence that says what cut it
    // short, so that it keeps its text in view and can be retried.
    SQLite::Statement cancel(conn, "UPDATE messages INDEXED BY messages_streaming SET status = ?1, error = ?2 WHERE "
                                   STREAMING_MESSAGES);
    bind_all(cancel, enc(MessageStatus::Error), std::string(::quorbelin::threads::messages::kEndedMidReply));
    cancel.exec();
  });
}

DbResult<std::vector<Folder>> load_folders(Connection& conn) {
  return catching([&] {
    std::vector<Folder> folders;
    SQLite::Statement rows(conn, "SELECT id, project_id, name FROM folders ORDER BY position");
    while (rows.executeStep())
      folders.push_back({column::text(rows, 0), column::text(rows, 1), column::text(rows, 2)});
    return folders;
  });
}

DbStatus save_thread_row(Connection& conn, const Thread& t) {
  Statements once(conn);
  return save_thread_row(once, t);
}

DbStatus save_thread_row(Statements& statements, const Thread& t) {
  return catching([&] {
    // Every value is made before the first statement runs, so a value that cannot be written
    // writes nothing.
    std::optional<std::string> goal = opt_json_or_throw(t.goal);
    std::optional<std::string> parent = opt_json_or_throw(t.parent);
    std::string slash_commands = json_or_throw(t.slash_commands);
    auto values = state_values(t);

    auto upsert = statements.use(
        "INSERT INTO threads (id, project_id, title, agent, model, session_id, created_at, access_mode, goal, "
        "position, folder_id, effort, archived_at, parent, plan_mode, slash_commands, imported_from, "
        "context_pending, role, role_pending) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20) "
        "ON CONFLICT (id) DO UPDATE SET project_id = excluded.project_id, title = excluded.title, "
        "agent = excluded.agent, model = excluded.model, session_id = excluded.session_id, "
        "access_mode = excluded.access_mode, goal = excluded.goal, effort = excluded.effort, "
        "archived_at = excluded.archived_at, parent = excluded.parent, plan_mode = excluded.plan_mode, "
        "slash_commands = excluded.slash_commands, imported_from = excluded.imported_from, "
        "context_pending = excluded.context_pending, role = excluded.role, role_pending = excluded.role_pending "
        // A row that would stay as it is is not rewritten: its page is then not written again.
        "WHERE threads.project_id IS NOT excluded.project_id"
        " OR threads.title IS NOT excluded.title OR threads.agent IS NOT excluded.agent"
        " OR threads.model IS NOT excluded.model"
        " OR threads.session_id IS NOT excluded.session_id"
        " OR threads.access_mode IS NOT excluded.access_mode"
        " OR threads.goal IS NOT excluded.goal OR threads.effort IS NOT excluded.effort"
        " OR threads.archived_at IS NOT excluded.archived_at"
        " OR threads.parent IS NOT excluded.parent"
        " OR threads.plan_mode IS NOT excluded.plan_mode"
        " OR threads.slash_commands IS NOT excluded.slash_commands"
        " OR threads.imported_from IS NOT excluded.imported_from"
        " OR threads.context_pending IS NOT excluded.context_pending"
        " OR threads.role IS NOT excluded.role"
        " OR threads.role_pending IS NOT excluded.role_pending");
    bind_all(*upsert, t.id, t.project_id, t.title, enc(t.agent), t.model, t.session_id, t.created_at,
             enc(t.access_mode), goal, t.position, t.folder_id, t.effort, t.archived_at, parent, t.plan_mode,
             slash_commands, t.imported_from, t.context_pending, t.role, t.role_pending);
    upsert->exec();

    auto keys = thread_state_keys(t.id);
    for (size_t i = 0; i < keys.size(); ++i) write_state(statements, keys[i], values[i]);
  });
}

DbStatus save_message(Connection& conn, std::string_view thread_id, int64_t position, const Message& m) {
  Statements once(conn);
  return save_message(once, thread_id, position, m);
}

DbStatus save_message(Statements& statements, std::string_view thread_id, int64_t position, const Message& m,
                      bool with_tools) {
  return catching([&] {
    // Each call's own JSON, and the list's, which is the copy kept of a last message's calls.
    std::vector<std::string> calls;
    std::string list = "[";
    if (with_tools) {
      calls.reserve(m.tools.size());
      for (const ToolCall& call : m.tools) {
        calls.push_back(json_or_throw(call));
        if (list.size() > 1) list += ',';
        list += calls.back();
      }
    }
    list += ']';
    const char* in_row = calls.empty() ? "[]" : "";
    std::string plan = json_or_throw(m.plan);
    std::string files = json_or_throw(m.files);
    std::string approvals = json_or_throw(m.approvals);
    std::string attachments = json_or_throw(m.attachments);
    std::string parts = ::quorbelin::threads::messages::parts_json(m);
    std::optional<std::string> usage = opt_json_or_throw(m.usage);
    std::optional<std::string> refusal = opt_json_or_throw(m.refusal);
    std::optional<std::string> turn = opt_json_or_throw(m.turn);
    std::optional<std::string> checks = opt_json_or_throw(m.checks);

    // Message ids are unique within a thread only, while the table keys them alone: a row of
    // another thread is never taken over. The row's own `tools` says where the calls are whenever
    // they are written beside it, and is left alone otherwise (it may still hold an older row's
    // calls).
    auto upsert = statements.use(
        "INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, files, "
        "error, approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?23, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
        "?21) "
        "ON CONFLICT (id) DO UPDATE SET position = excluded.position, text = excluded.text, "
        "status = excluded.status, tools = CASE WHEN ?22 THEN ?23 ELSE messages.tools END, plan = excluded.plan, "
        "files = excluded.files, error = excluded.error, approvals = excluded.approvals, "
        "attachments = excluded.attachments, steer = excluded.steer, finished_at = excluded.finished_at, "
        "usage = excluded.usage, queued = excluded.queued, parts = excluded.parts, cut_off = excluded.cut_off, "
        "refusal = excluded.refusal, turn = excluded.turn, checks = excluded.checks "
        "WHERE messages.thread_id = excluded.thread_id");
    bind_all(*upsert, m.id, std::string(thread_id), position, enc(m.role), m.text, m.created_at, enc(m.status), plan,
             files, m.error, approvals, attachments, m.steer, m.finished_at, usage, m.queued, parts, m.cut_off,
             refusal, turn, checks, with_tools, in_row);
    if (upsert->exec() == 0)
      throw RowError(fmt::format("the message {} already belongs to another thread", m.id));
    if (!with_tools) return;

    // A list kept whole by an earlier build gives way to the rows.
    auto whole = statements.use("DELETE FROM message_tools WHERE message_id = ?1");
    bind_all(*whole, m.id);
    whole->exec();
    // Calls equal to the stored ones are not written again, so that a change of a reply's text does
    // not rewrite its tool outputs.
    for (size_t place = 0; place < calls.size(); ++place)
      write_call(statements, m.id, static_cast<int64_t>(place), calls[place]);
    auto past = statements.use("DELETE FROM message_tool_calls WHERE message_id = ?1 AND place >= ?2");
    bind_all(*past, m.id, static_cast<int64_t>(calls.size()));
    past->exec();
    // The copy of a last message's calls is written whole here, where they all were written anyway,
    // so that an open reads it instead of the rows.
    auto copy = statements.use(
        "UPDATE last_message_tools SET tools = ?3 WHERE thread_id = ?2 AND tools IS NOT ?3 "
        "AND EXISTS (SELECT 1 FROM last_messages WHERE thread_id = ?2 AND id = ?1)");
    bind_all(*copy, m.id, std::string(thread_id), list);
    copy->exec();
    auto current = statements.use(
        "DELETE FROM last_message_calls_changed WHERE thread_id = ?2 "
        "AND EXISTS (SELECT 1 FROM last_messages WHERE thread_id = ?2 AND id = ?1)");
    bind_all(*current, m.id, std::string(thread_id));
    current->exec();
  });
}

DbResult<bool> save_tool_call(Statements& statements, std::string_view thread_id, std::string_view message_id,
                              size_t place, const ToolCall& call) {
  return catching([&] {
    std::string json = json_or_throw(call);
    std::string id(message_id);
    auto rows = statements.use(
        "SELECT EXISTS (SELECT 1 FROM message_tool_calls WHERE message_id = ?1) "
        "AND EXISTS (SELECT 1 FROM messages WHERE id = ?1 AND thread_id = ?2)");
    bind_all(*rows, id, std::string(thread_id));
    bool kept_as_rows = rows->executeStep() && column::flag(*rows, 0);
    rows->reset();
    if (!kept_as_rows) return false;
    write_call(statements, id, static_cast<int64_t>(place), json);
    return true;
  });
}

DbResult<bool> append_tool_part(Statements& statements, std::string_view thread_id, std::string_view message_id,
                                std::string_view tool_id, uint64_t at) {
  return catching([&] {
    auto append = statements.use(
        "INSERT INTO message_appends (message_id, text, at, tool) SELECT ?1, '', ?3, ?2 "
        "WHERE EXISTS (SELECT 1 FROM messages WHERE id = ?1 AND thread_id = ?4)");
    bind_all(*append, std::string(message_id), std::string(tool_id), static_cast<int64_t>(at), std::string(thread_id));
    return append->exec() > 0;
  });
}

DbResult<bool> append_message_text(Statements& statements, std::string_view thread_id, std::string_view message_id,
                                   std::string_view text, uint64_t at) {
  return catching([&] {
    auto append = statements.use(
        "INSERT INTO message_appends (message_id, text, at) SELECT ?1, ?2, ?3 "
        "WHERE EXISTS (SELECT 1 FROM messages WHERE id = ?1 AND thread_id = ?4)");
    bind_all(*append, std::string(message_id), std::string(text), static_cast<int64_t>(at), std::string(thread_id));
    return append->exec() > 0;
  });
}

DbStatus save_state(Connection& conn, std::string_view key, const std::optional<std::string>& value) {
  Statements once(conn);
  return catching([&] { write_state(once, std::string(key), value); });
}

}  // namespace quorbelin::persistence::threads
