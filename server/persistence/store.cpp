#include "persistence/store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "computer/enabled.h"
#include "logging/log.h"
#include "persistence/codec.h"
#include "persistence/scheduled.h"
#include "persistence/settings.h"
#include "persistence/threads.h"
#include "provider/agent_paths.h"
#include "system/time.h"
#include "threads/ops.h"

namespace quorbelin::persistence {
namespace {

namespace rows = ::quorbelin::persistence::threads;
using ::quorbelin::threads::messages::Messages;
using ::quorbelin::threads::messages::MessagePart;
using ::quorbelin::threads::messages::MessageStatus;
using ::quorbelin::threads::types::GoalStatus;

constexpr std::string_view kTarget = "quorbelin_server::persistence::store";

// Turns a row function's failure into an exception inside `in_transaction`, so that the
// transaction rolls back and the failure comes out as the person's sentence.
void check(DbStatus status) {
  if (!status) throw RowError(status.error().message);
}

template <class T>
T checked(DbResult<T> result) {
  if (!result) throw RowError(result.error().message);
  return std::move(*result);
}

void run(Connection& db, const char* sql, const std::string& param) {
  SQLite::Statement stmt(db, sql);
  bind_all(stmt, param);
  stmt.exec();
}

// Runs `body` in one transaction and commits it. Any failure rolls back and comes back as
// "Database error: ...".
template <class F>
Status in_transaction(Connection& db, F&& body) {
  auto done = catching([&] {
    Transaction tx(db);
    body();
    tx.commit();
  });
  if (!done) return fail(err(done.error()));
  return {};
}

// The same for the thread writes that repeat many times a second, beginning and committing
// through the state's prepared statements.
template <class F>
Status in_transaction(StoreState& state, F&& body) {
  auto done = catching([&] {
    Transaction tx(state.db, state.statements);
    body();
    tx.commit();
  });
  if (!done) return fail(err(done.error()));
  return {};
}

// Runs one statement on its own; its failure as "Database error: ...".
template <class F>
Status on_its_own(F&& body) {
  auto done = catching(std::forward<F>(body));
  if (!done) return fail(err(done.error()));
  return {};
}

void hand_to_process(const Settings& settings) {
  provider::set_agent_paths(settings.agent_paths);
  computer::ENABLED.store(settings.computer_use);
}

// The current time as the scheduled task rows hold times: signed milliseconds.
int64_t now_ms() {
  return static_cast<int64_t>(std::min<uint64_t>(system::time::now_ms(), std::numeric_limits<int64_t>::max()));
}

// The top-level position of a thread taken out of its folder: newer threads first.
int64_t top_level_position(uint64_t created_at) {
  constexpr auto most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return -static_cast<int64_t>(std::min(created_at, most));
}

template <class List, class Pred>
auto find_first(List& list, Pred&& pred) {
  return std::find_if(list.begin(), list.end(), std::forward<Pred>(pred));
}

auto with_id(std::string_view id) {
  return [id](const auto& item) { return item.id == id; };
}

// Deletes the four per-thread app state keys of every id.
void delete_thread_keys(Statements& statements, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    for (const auto& key : rows::thread_state_keys(id)) {
      auto remove = statements.use("DELETE FROM app_state WHERE key = ?1");
      bind_all(*remove, key);
      remove->exec();
    }
  }
}

// ---- held conversations ------------------------------------------------------------------------

size_t text_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; }  // beyond the inline buffer
size_t text_bytes(const std::optional<std::string>& s) { return s ? text_bytes(*s) : 0; }

// What a message takes in memory, near enough to weigh conversations against each other and
// against the budget: the record, its lists and their texts.
size_t message_bytes(const Message& m) {
  size_t n = sizeof(Message) + 2 * sizeof(void*) + text_bytes(m.id) + text_bytes(m.text) + text_bytes(m.error);
  for (const auto& call : m.tools)
    n += sizeof(call) + text_bytes(call.id) + text_bytes(call.name) + text_bytes(call.summary) +
         text_bytes(call.output) + text_bytes(call.parent) + text_bytes(call.child_thread_id);
  for (const auto& part : m.parts) {
    n += sizeof(part);
    std::visit(
        [&](const auto& p) {
          if constexpr (requires { p.text; }) n += text_bytes(p.text);
          if constexpr (requires { p.summary; }) n += text_bytes(p.summary);
        },
        part);
  }
  for (const auto& step : m.plan) n += sizeof(step) + text_bytes(step.text);
  for (const auto& file : m.files) n += sizeof(file) + text_bytes(file);
  for (const auto& a : m.approvals) n += sizeof(a) + text_bytes(a.title) + text_bytes(a.detail);
  for (const auto& a : m.attachments) n += sizeof(a) + text_bytes(a.path) + text_bytes(a.name);
  for (const auto& task : m.background_tasks) n += sizeof(task) + text_bytes(task.output) + text_bytes(task.summary);
  if (m.checks) n += text_bytes(m.checks->output) + text_bytes(m.checks->command);
  return n;
}

size_t messages_bytes(const Messages& messages) {
  size_t n = 0;
  for (const auto& m : messages) n += message_bytes(*m);
  return n;
}

// A reply still streaming belongs to a running turn, and background tasks are never stored: such
// a conversation read again would not be the same.
bool must_stay(const Thread& t) {
  for (const auto& m : t.messages)
    if (m->status == MessageStatus::Streaming || !m->background_tasks.empty()) return true;
  return false;
}

// Only the messages the thread list shows, as a thread the store does not hold keeps them.
Messages listed_only(const Messages& messages) {
  Messages out;
  for (size_t i = 0; i < messages.size(); ++i)
    if (::quorbelin::threads::ops::shown_in_list(*messages[i], i + 1 == messages.size())) out.push_back(messages[i]);
  return out;
}

void mark_held(HeldThreads& held, const std::string& id, size_t bytes) {
  auto& entry = held.threads[id];
  held.bytes = held.bytes - entry.bytes + bytes;
  entry = {.used = ++held.clock, .bytes = bytes};
}

void forget(HeldThreads& held, const std::string& id) {
  auto it = held.threads.find(id);
  if (it == held.threads.end()) return;
  held.bytes -= it->second.bytes;
  held.threads.erase(it);
}

// A copy of the thread to change whose messages borrow the cached ones, so that making it (and
// dropping it after a failed write) touches none of them however long the conversation; a message
// the change alters is copied first, as ever. Its list has room to grow: appending a message, the
// most common change, then does not move a long list to a larger array. It lives only as long as
// the change: `save_thread_change` hands the borrowed messages their shares once the write
// committed, before the cached list they borrow from goes away.
Thread copy_for_change(Thread& cached, Messages& spare) {
  Messages messages = std::move(cached.messages);
  struct Restore {
    Thread& thread;
    Messages& messages;
    ~Restore() { thread.messages = std::move(messages); }
  } restore{cached, messages};
  Thread copy = cached;
  copy.messages = std::move(spare);
  copy.messages.clear();
  copy.messages.reserve(messages.size() + messages.size() / 8 + 8);
  for (const auto& m : messages) copy.messages.push_back(Cow<Message>::borrowing(m));
  return copy;
}

// Gives every message of `changed` that borrows from `cached` (see `copy_for_change`) the cached
// message's share, so that `changed` owns all its messages before it replaces `cached`. A message
// nearly always kept its index; one that moved is found by its value's address, and one the change
// repeated shares the value with the copy that took it over first.
void adopt_borrowed(Messages& cached, Messages& changed) {
  std::optional<std::unordered_map<const Message*, Cow<Message>*>> owners;
  for (size_t i = 0; i < changed.size(); ++i) {
    Cow<Message>& m = changed[i];
    // The same value at the same index: borrowed, or a share of its own (a copy made otherwise),
    // which the cached share then replaces.
    if (i < cached.size() && m.same(cached[i])) {
      m.adopt(std::move(cached[i]));
      continue;
    }
    if (!m.borrowed()) continue;
    if (!owners) {
      owners.emplace();
      for (auto& c : cached)
        if (c.operator->()) owners->emplace(c.operator->(), &c);
    }
    if (auto it = owners->find(m.operator->()); it != owners->end() && it->second->operator->()) {
      m.adopt(std::move(*it->second));
      owners->erase(it);
      continue;
    }
    auto taken = std::find_if(changed.begin(), changed.begin() + static_cast<ptrdiff_t>(i),
                              [&](const Cow<Message>& c) { return c.same(m) && !c.borrowed(); });
    if (taken != changed.begin() + static_cast<ptrdiff_t>(i))
      m.adopt(*taken);
    else
      m = Cow<Message>(*m);  // not borrowed from this list: a copy of its own, never a dangling one
  }
}

// The place of the thread with `id` in the list, its whole conversation held; none when the store
// has no such thread.
Result<std::optional<size_t>> held_index(StoreState& state, std::string_view id) {
  auto it = find_first(state.threads, with_id(id));
  if (it == state.threads.end()) return std::nullopt;
  auto index = static_cast<size_t>(it - state.threads.begin());
  TRY(hold_thread(state, index));
  return index;
}

// Writes the thread row (unless the change cannot have touched it) and, when there is a message,
// its row through `write_row`, in one transaction. A message whose row is behind the cache is written whole instead, tool calls and
// all, so that a failed write is caught up by the next one; a failure puts the message there.
template <class F>
Status write_message(StoreState& state, const Thread& thread, const Message* message, int64_t position,
                     bool thread_row, F&& write_row) {
  bool behind = message && state.behind.contains(message->id);
  auto written = in_transaction(state, [&] {
    if (thread_row) check(rows::save_thread_row(state.statements, thread));
    if (!message) return;
    if (behind)
      check(rows::save_message(state.statements, thread.id, position, *message));
    else
      write_row();
  });
  if (message && !written)
    state.behind.insert(message->id);
  else if (behind)
    state.behind.erase(message->id);
  return written;
}

// Keeps the held size of a thread up to date after one of its messages went from `before` bytes to
// `after`.
void reweigh(HeldThreads& held, const std::string& thread_id, size_t before, size_t after) {
  auto& entry = held.threads[thread_id];
  size_t grown = entry.bytes - std::min(entry.bytes, before) + after;
  held.bytes = held.bytes - entry.bytes + grown;
  entry.bytes = grown;
}

}  // namespace

// ---- a thread change ---------------------------------------------------------------------------

Status hold_thread(StoreState& state, size_t index) {
  Thread& t = state.threads.at(index);
  auto& held = state.held;
  if (auto it = held.threads.find(t.id); it != held.threads.end()) {
    it->second.used = ++held.clock;
    return {};
  }
  auto messages = rows::load_messages(state.statements, t.id);
  if (!messages) return fail(err(messages.error()));
  t.messages = std::move(*messages);
  mark_held(held, t.id, messages_bytes(t.messages));
  return {};
}

void let_go(StoreState& state, std::string_view keep) {
  auto& held = state.held;
  if (held.bytes <= held.budget) return;
  // The held threads by last use, oldest first; the list is searched only when there is one.
  std::vector<std::pair<uint64_t, std::string_view>> oldest;
  for (const auto& [id, entry] : held.threads)
    if (id != keep) oldest.emplace_back(entry.used, id);
  if (oldest.empty()) return;
  std::sort(oldest.begin(), oldest.end());
  std::unordered_map<std::string_view, Thread*> by_id;
  by_id.reserve(oldest.size());
  for (const auto& [used, id] : oldest) by_id.emplace(id, nullptr);
  for (Thread& t : state.threads)
    if (auto it = by_id.find(t.id); it != by_id.end() && !it->second) it->second = &t;

  std::vector<std::string> gone;
  size_t bytes = held.bytes;
  for (const auto& [used, id] : oldest) {
    if (bytes <= held.budget) break;
    Thread* t = by_id[id];
    if (t && must_stay(*t)) continue;
    if (t) t->messages = listed_only(t->messages);
    bytes -= held.threads.at(std::string(id)).bytes;
    gone.emplace_back(id);
  }
  for (const auto& id : gone) forget(held, id);
}

Status save_thread_change(StoreState& state, size_t index, Thread changed) {
  Thread& cached = state.threads.at(index);
  auto held = state.held.threads.find(cached.id);
  if (held == state.held.threads.end())
    return fail(fmt::format("Database error: the messages of the chat {} were not read before the change", cached.id));
  const auto& before = cached.messages;
  const auto& after = changed.messages;

  // Messages are compared by index. A message a change did not touch is still the very same
  // shared value, so identity settles nearly every index without comparing contents.
  std::vector<size_t> positions;
  for (size_t i = 0; i < after.size(); ++i) {
    if (i >= before.size() || (!after[i].same(before[i]) && !(*after[i] == *before[i]))) positions.push_back(i);
  }

  // A cached message is gone when no message of the changed thread has its id. The one at the
  // same index usually answers that; the set of ids is built only when it does not.
  std::vector<std::string> removed;
  ptrdiff_t bytes = 0;  // what the held messages grow by
  std::optional<std::unordered_set<std::string_view>> ids;
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string& id = before[i]->id;
    if (i < after.size() && (after[i].same(before[i]) || after[i]->id == id)) continue;
    if (!ids) {
      ids.emplace();
      ids->reserve(after.size());
      for (const auto& m : after) ids->insert(m->id);
    }
    if (!ids->contains(id)) removed.push_back(id);
  }

  // The held size follows the messages written and the ones past the new end; a message that
  // only moved is counted as if it were new, near enough.
  for (size_t i : positions) {
    bytes += static_cast<ptrdiff_t>(message_bytes(*after[i]));
    if (i < before.size()) bytes -= static_cast<ptrdiff_t>(message_bytes(*before[i]));
  }
  for (size_t i = after.size(); i < before.size(); ++i) bytes -= static_cast<ptrdiff_t>(message_bytes(*before[i]));

  Statements& statements = state.statements;
  TRY(in_transaction(state, [&] {
    check(rows::save_thread_row(statements, changed));
    for (const auto& id : removed) {
      auto remove = statements.use("DELETE FROM messages WHERE id = ?1 AND thread_id = ?2");
      bind_all(*remove, id, changed.id);
      remove->exec();
    }
    for (size_t i : positions) check(rows::save_message(statements, changed.id, static_cast<int64_t>(i), *after[i]));
  }));
  adopt_borrowed(cached.messages, changed.messages);
  auto& entry = held->second;
  size_t grown = static_cast<size_t>(std::max<ptrdiff_t>(0, static_cast<ptrdiff_t>(entry.bytes) + bytes));
  state.held.bytes = state.held.bytes - entry.bytes + grown;
  entry.bytes = grown;
  entry.used = ++state.held.clock;
  Messages replaced = std::move(cached.messages);
  state.threads[index] = std::move(changed);
  replaced.clear();
  state.spare = std::move(replaced);
  return {};
}

// ---- opening -----------------------------------------------------------------------------------

Store::Store(std::unique_ptr<StoreState> state) : state_(std::move(state)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir) {
  auto state = std::make_unique<StoreState>(TRY(persistence::open(data_dir)));
  Connection& db = state->db;

  // Replies that were still streaming when the last run ended will never finish. The index holds
  // only streaming replies, so the repair reads nothing else.
  if (auto indexed = rows::ensure_open_indexes(db); !indexed) return fail(err(indexed.error()));
  if (auto cancelled = rows::cancel_streaming(db); !cancelled) return fail(err(cancelled.error()));

  auto settings = persistence::settings::load_settings(db);
  if (!settings) return fail(err(settings.error()));
  state->settings = std::move(*settings);
  hand_to_process(state->settings);

  auto threads = rows::load_thread_rows(db);
  if (!threads) return fail(err(threads.error()));
  state->threads = std::move(*threads);

  // No turn runs at start-up, so a goal left active is paused until the person resumes it.
  TRY(in_transaction(db, [&] {
    for (Thread& t : state->threads) {
      if (!t.goal || t.goal->status != GoalStatus::Active) continue;
      t.goal->status = GoalStatus::Paused;
      check(rows::save_thread_row(state->statements, t));
    }
  }));

  // Each thread starts with the messages the list shows; its conversation is read when asked for.
  auto listed = rows::load_listed_messages(db);
  if (!listed) return fail(err(listed.error()));
  for (Thread& t : state->threads) {
    if (auto it = listed->find(t.id); it != listed->end()) t.messages = listed_only(it->second);
  }

  auto folders = rows::load_folders(db);
  if (!folders) return fail(err(folders.error()));
  state->folders = std::move(*folders);

  return std::unique_ptr<Store>(new Store(std::move(state)));
}

void Store::set_message_budget(size_t bytes) {
  std::lock_guard lock(mutex_);
  state_->held.budget = bytes;
  let_go(*state_);
}

// ---- app state ---------------------------------------------------------------------------------

std::optional<std::string> Store::state(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto value = catching([&]() -> std::optional<std::string> {
    SQLite::Statement select(state_->db, "SELECT value FROM app_state WHERE key = ?1");
    bind_all(select, std::string(key));
    if (!select.executeStep()) return std::nullopt;
    return column::text(select, 0);
  });
  return value ? std::move(*value) : std::nullopt;
}

Status Store::set_state(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  auto saved = rows::save_state(state_->db, key, std::string(value));
  if (!saved) return fail(err(saved.error()));
  return {};
}

Status Store::clear_state(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto cleared = rows::save_state(state_->db, key, std::nullopt);
  if (!cleared) return fail(err(cleared.error()));
  return {};
}

// ---- reads -------------------------------------------------------------------------------------

Settings Store::settings() {
  std::lock_guard lock(mutex_);
  return state_->settings;
}

std::vector<Thread> Store::threads() {
  std::lock_guard lock(mutex_);
  std::vector<Thread> all = state_->threads;
  for (Thread& t : all) {
    if (state_->held.threads.contains(t.id)) continue;
    auto messages = rows::load_messages(state_->statements, t.id);
    if (messages) t.messages = std::move(*messages);
    else log_error(kTarget, "the messages of the chat {} could not be read: {}", t.id, messages.error().message);
  }
  return all;
}

std::optional<Thread> Store::thread(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = find_first(state_->threads, with_id(id));
  if (it == state_->threads.end()) return std::nullopt;
  if (auto held = hold_thread(*state_, static_cast<size_t>(it - state_->threads.begin())); !held) {
    log_error(kTarget, "the messages of the chat {} could not be read: {}", it->id, held.error());
    return std::nullopt;
  }
  Thread copy = *it;
  let_go(*state_, id);
  return copy;
}

std::vector<Folder> Store::folders() {
  std::lock_guard lock(mutex_);
  return state_->folders;
}

std::vector<std::pair<AgentKind, std::string>> Store::session_keys() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<AgentKind, std::string>> keys;
  for (const Thread& t : state_->threads)
    if (t.session_id) keys.emplace_back(t.agent, *t.session_id);
  return keys;
}

std::vector<std::string> Store::imported_sources() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> sources;
  for (const Thread& t : state_->threads)
    if (t.imported_from) sources.push_back(*t.imported_from);
  return sources;
}

Result<std::vector<std::string>> Store::running_checks_threads() {
  std::lock_guard lock(mutex_);
  auto ids = rows::running_checks_threads(state_->db);
  if (!ids) return fail(err(ids.error()));
  return std::move(*ids);
}

// ---- folders -----------------------------------------------------------------------------------

Status Store::create_folder(Folder folder) {
  std::lock_guard lock(mutex_);
  TRY(on_its_own([&] {
    SQLite::Statement insert(state_->db,
                             "INSERT INTO folders (id, project_id, name, position) VALUES (?1, ?2, ?3, "
                             "(SELECT COALESCE(MAX(position), -1) + 1 FROM folders WHERE project_id = ?2))");
    bind_all(insert, folder.id, folder.project_id, folder.name);
    insert.exec();
  }));
  state_->folders.push_back(std::move(folder));
  return {};
}

Status Store::rename_folder(std::string_view id, std::string_view name) {
  std::lock_guard lock(mutex_);
  TRY(on_its_own([&] {
    SQLite::Statement update(state_->db, "UPDATE folders SET name = ?1 WHERE id = ?2");
    bind_all(update, std::string(name), std::string(id));
    update.exec();
  }));
  if (auto it = find_first(state_->folders, with_id(id)); it != state_->folders.end()) it->name = name;
  return {};
}

Status Store::delete_folder(std::string_view id) {
  std::lock_guard lock(mutex_);
  std::string folder(id);
  TRY(in_transaction(state_->db, [&] {
    run(state_->db, "UPDATE threads SET folder_id = NULL, position = -created_at WHERE folder_id = ?1", folder);
    run(state_->db, "DELETE FROM folders WHERE id = ?1", folder);
  }));
  std::erase_if(state_->folders, with_id(id));
  for (Thread& t : state_->threads) {
    if (t.folder_id != folder) continue;
    t.folder_id.reset();
    t.position = top_level_position(t.created_at);
  }
  return {};
}

// ---- threads -----------------------------------------------------------------------------------

Status Store::insert_threads(std::vector<Thread> threads) {
  std::lock_guard lock(mutex_);
  // Saving over an existing thread would keep its messages under another thread's fields and list
  // it twice; ids are the caller's to make unique.
  std::unordered_set<std::string_view> seen;
  for (const Thread& t : state_->threads) seen.insert(t.id);
  for (const Thread& t : threads)
    if (!seen.insert(t.id).second) return fail(fmt::format("A chat with the id {} already exists", t.id));

  Statements& statements = state_->statements;
  TRY(in_transaction(state_->db, [&] {
    for (const Thread& t : threads) {
      check(rows::save_thread_row(statements, t));
      for (size_t i = 0; i < t.messages.size(); ++i)
        check(rows::save_message(statements, t.id, static_cast<int64_t>(i), *t.messages[i]));
    }
  }));
  for (Thread& t : threads) {
    mark_held(state_->held, t.id, messages_bytes(t.messages));
    state_->threads.push_back(std::move(t));
  }
  if (!threads.empty()) let_go(*state_, state_->threads.back().id);
  return {};
}

Status Store::reorder_threads(const std::vector<std::string>& given, const std::optional<std::string>& folder_id) {
  std::lock_guard lock(mutex_);
  auto& cached = state_->threads;

  // A repeated id counts once, at its first place: the database and the cache then agree.
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> listed;
  for (const auto& id : given)
    if (listed.insert(id).second) ids.push_back(id);

  // Threads move only within their project: all listed threads share one, and it is the target
  // folder's when the folder is known.
  std::optional<std::optional<std::string>> project;
  if (folder_id) {
    if (auto f = find_first(state_->folders, with_id(*folder_id)); f != state_->folders.end())
      project.emplace(f->project_id);
  }
  for (const auto& id : ids) {
    auto t = find_first(cached, with_id(id));
    if (t == cached.end()) continue;
    if (!project) project.emplace(t->project_id);
    if (t->project_id != *project) return fail("A chat can only be moved within its own project");
  }

  // The anchor is the first listed thread's project; without one there are no slots.
  std::vector<const Thread*> slots;
  auto first = ids.empty() ? cached.end() : find_first(cached, with_id(ids.front()));
  if (first != cached.end()) {
    const auto& anchor = first->project_id;
    for (const Thread& t : cached) {
      if (t.project_id == anchor && t.folder_id == folder_id && (t.archived_at || listed.contains(t.id)))
        slots.push_back(&t);
    }
  }
  std::stable_sort(slots.begin(), slots.end(), [](const Thread* a, const Thread* b) { return a->position < b->position; });

  // Archived threads that were not listed keep their slot; every other slot takes the next listed
  // id. Listed threads without a slot (from another folder) follow at the end.
  std::vector<std::string> order;
  size_t next = 0;
  for (const Thread* slot : slots) {
    if (slot->archived_at && !listed.contains(slot->id)) order.push_back(slot->id);
    else if (next < ids.size()) order.push_back(ids[next++]);
  }
  order.insert(order.end(), ids.begin() + static_cast<std::ptrdiff_t>(next), ids.end());

  Connection& db = state_->db;
  TRY(in_transaction(db, [&] {
    SQLite::Statement update(db, "UPDATE threads SET position = ?1, folder_id = ?2 WHERE id = ?3");
    for (size_t i = 0; i < order.size(); ++i) {
      update.reset();
      bind_all(update, static_cast<int64_t>(i), folder_id, order[i]);
      update.exec();
    }
  }));
  std::unordered_map<std::string_view, int64_t> index;
  for (size_t i = 0; i < order.size(); ++i) index.emplace(order[i], static_cast<int64_t>(i));
  for (Thread& t : cached) {
    auto it = index.find(t.id);
    if (it == index.end()) continue;
    t.position = it->second;
    t.folder_id = folder_id;
  }
  return {};
}

Status Store::clear_thread(std::string_view id) {
  std::lock_guard lock(mutex_);
  std::string thread(id);
  TRY(in_transaction(state_->db, [&] {
    run(state_->db, "DELETE FROM messages WHERE thread_id = ?1", thread);
    run(state_->db, "UPDATE threads SET session_id = NULL, goal = NULL WHERE id = ?1", thread);
  }));
  if (auto t = find_first(state_->threads, with_id(id)); t != state_->threads.end()) {
    t->messages.clear();
    t->session_id.reset();
    t->goal.reset();
    mark_held(state_->held, t->id, 0);  // an empty conversation is whole
  }
  return {};
}

Status Store::dismiss_goal(std::string_view id, std::string_view value) {
  std::lock_guard lock(mutex_);
  auto t = find_first(state_->threads, with_id(id));
  if (t == state_->threads.end()) return fail("Chat not found");
  Connection& db = state_->db;
  TRY(in_transaction(db, [&] {
    check(rows::save_state(db, fmt::format("dismissed-goal:{}", id), std::string(value)));
    run(db, "UPDATE threads SET goal = NULL WHERE id = ?1", t->id);
  }));
  t->goal.reset();
  return {};
}

Status Store::delete_thread(std::string_view id) {
  std::lock_guard lock(mutex_);
  // One transaction: a thread is gone entirely or not at all, so no later update can bring back
  // a thread whose messages were deleted.
  std::string thread(id);
  TRY(in_transaction(state_->db, [&] {
    run(state_->db, "DELETE FROM threads WHERE id = ?1", thread);
    delete_thread_keys(state_->statements, {thread});
  }));
  std::erase_if(state_->threads, with_id(id));
  forget(state_->held, thread);
  return {};
}

Status Store::delete_project_threads(std::string_view project_id) {
  std::lock_guard lock(mutex_);
  std::string project(project_id);
  auto in_project = [&](const auto& item) { return item.project_id == project; };
  std::vector<std::string> ids;
  for (const Thread& t : state_->threads)
    if (in_project(t)) ids.push_back(t.id);
  TRY(in_transaction(state_->db, [&] {
    run(state_->db, "DELETE FROM threads WHERE project_id = ?1", project);
    delete_thread_keys(state_->statements, ids);
    run(state_->db, "DELETE FROM folders WHERE project_id = ?1", project);
  }));
  std::erase_if(state_->threads, in_project);
  for (const auto& id : ids) forget(state_->held, id);
  std::erase_if(state_->folders, in_project);
  return {};
}

Status Store::update_thread(std::string_view id, const std::function<void(Thread&)>& change) {
  std::lock_guard lock(mutex_);
  auto index = TRY(held_index(*state_, id));
  if (!index) return {};
  Thread copy = copy_for_change(state_->threads[*index], state_->spare);
  change(copy);
  TRY(save_thread_change(*state_, *index, std::move(copy)));
  let_go(*state_, id);
  return {};
}

Status Store::update_message(std::string_view id, std::optional<std::string_view> message_id,
                             const std::function<void(Thread&)>& change, bool tools_touched) {
  std::lock_guard lock(mutex_);
  auto index = TRY(held_index(*state_, id));
  if (!index) return {};
  Thread& thread = state_->threads[*index];

  // The named message is looked up after the change, which may have added it (messageStarted);
  // its size before the change keeps the held size up to date.
  auto named = [&]() -> const Cow<Message>* {
    return message_id ? ::quorbelin::threads::messages::find_message(std::as_const(thread.messages), *message_id)
                      : nullptr;
  };
  const Cow<Message>* before = named();
  size_t bytes_before = before ? message_bytes(**before) : 0;
  change(thread);
  const Cow<Message>* found = named();
  const Message* message = found ? &found->get() : nullptr;
  int64_t position = found ? found - thread.messages.data() : 0;
  auto written = write_message(*state_, thread, message, position, true, [&] {
    check(rows::save_message(state_->statements, thread.id, position, *message, tools_touched));
  });
  if (message) reweigh(state_->held, thread.id, bytes_before, message_bytes(*message));
  let_go(*state_, id);
  return written;
}

Status Store::append_message_text(std::string_view id, std::string_view message_id, std::string_view text,
                                  uint64_t now) {
  std::lock_guard lock(mutex_);
  auto index = TRY(held_index(*state_, id));
  if (!index) return {};
  Thread& thread = state_->threads[*index];
  Cow<Message>* found = ::quorbelin::threads::messages::find_message(thread.messages, message_id);
  size_t bytes_before = found ? message_bytes(**found) : 0;
  if (found) ::quorbelin::threads::messages::append_text(found->mut(), text, now);
  const Message* message = found ? &found->get() : nullptr;
  int64_t position = found ? found - thread.messages.data() : 0;
  Statements& statements = state_->statements;
  // Appended text leaves the thread row as it was, so only the run is written.
  auto written = write_message(*state_, thread, message, position, false, [&] {
    if (!checked(rows::append_message_text(statements, thread.id, message_id, text, now)))
      check(rows::save_message(statements, thread.id, position, *message));
  });
  if (message) reweigh(state_->held, thread.id, bytes_before, message_bytes(*message));
  let_go(*state_, id);
  return written;
}

// ---- settings ----------------------------------------------------------------------------------

Status Store::write_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  Settings copy = state_->settings;
  change(copy);
  Connection& db = state_->db;
  TRY(in_transaction(db, [&] { check(persistence::settings::save_settings(db, copy)); }));
  hand_to_process(copy);
  state_->settings = std::move(copy);
  return {};
}

// ---- scheduled tasks ---------------------------------------------------------------------------

std::vector<ScheduledTask> Store::scheduled_tasks() {
  std::lock_guard lock(mutex_);
  auto tasks = scheduled::load_tasks(state_->db);
  if (tasks) return std::move(*tasks);
  log_error(kTarget, "scheduled tasks could not be read: {}", tasks.error());
  return {};
}

Result<ScheduledTask> Store::save_scheduled_task(ScheduledTask task) {
  ScheduledTask ready = TRY(scheduled::prepared(std::move(task), now_ms()));
  std::lock_guard lock(mutex_);
  TRY(scheduled::save_task(state_->db, ready));
  return ready;
}

Status Store::remove_scheduled_task(std::string_view id) {
  std::lock_guard lock(mutex_);
  return scheduled::remove_task(state_->db, id);
}

Status Store::scheduled_task_ran(std::string_view id, int64_t at, std::optional<int64_t> next_run_at,
                                 const std::expected<std::string, std::string>& outcome) {
  std::lock_guard lock(mutex_);
  return scheduled::task_ran(state_->db, id, at, next_run_at, outcome);
}

Status Store::scheduled_task_skipped(std::string_view id, std::optional<int64_t> next_run_at) {
  int64_t now = now_ms();
  std::lock_guard lock(mutex_);
  return scheduled::task_skipped(state_->db, id, next_run_at, now);
}

}  // namespace quorbelin::persistence
