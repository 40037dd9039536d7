#include "persistence/store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "computer/enabled.h"
#include "logging/log.h"
#include "persistence/codec.h"
#include "persistence/scheduled.h"
#include "persistence/settings.h"
#include "persistence/threads.h"
#include "provider/agent_paths.h"
#include "system/time.h"

namespace quorbelin::persistence {
namespace {

namespace rows = ::quorbelin::persistence::threads;
using ::quorbelin::threads::messages::Messages;
using ::quorbelin::threads::messages::MessageStatus;
using ::quorbelin::threads::types::GoalStatus;

constexpr std::string_view kTarget = "quorbelin_server::persistence::store";

// Turns a row function's failure into an exception inside `in_transaction`, so that the
// transaction rolls back and the failure comes out as the person's sentence.
void check(DbStatus status) {
  if (!status) throw RowError(status.error().message);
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
void delete_thread_keys(Connection& db, const std::vector<std::string>& ids) {
  SQLite::Statement remove(db, "DELETE FROM app_state WHERE key = ?1");
  for (const auto& id : ids) {
    for (const auto& key : rows::thread_state_keys(id)) {
      remove.reset();
      bind_all(remove, key);
      remove.exec();
    }
  }
}

// A copy of the thread to change, sharing every message with the cached one, whose list has room
// to grow: appending a message, the most common change, then does not move a long list to a
// larger array.
Thread copy_for_change(Thread& cached) {
  Messages messages = std::move(cached.messages);
  struct Restore {
    Thread& thread;
    Messages& messages;
    ~Restore() { thread.messages = std::move(messages); }
  } restore{cached, messages};
  Thread copy = cached;
  copy.messages.reserve(messages.size() + messages.size() / 8 + 8);
  copy.messages.assign(messages.begin(), messages.end());
  return copy;
}

}  // namespace

// ---- a thread change ---------------------------------------------------------------------------

Status save_thread_change(StoreState& state, size_t index, Thread changed) {
  const Thread& cached = state.threads.at(index);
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

  Connection& db = state.db;
  TRY(in_transaction(db, [&] {
    check(rows::save_thread_row(db, changed));
    if (!removed.empty()) {
      SQLite::Statement remove(db, "DELETE FROM messages WHERE id = ?1 AND thread_id = ?2");
      for (const auto& id : removed) {
        remove.reset();
        bind_all(remove, id, changed.id);
        remove.exec();
      }
    }
    for (size_t i : positions) check(rows::save_message(db, changed.id, static_cast<int64_t>(i), *after[i]));
  }));
  state.threads[index] = std::move(changed);
  return {};
}

// ---- opening -----------------------------------------------------------------------------------

Store::Store(std::unique_ptr<StoreState> state) : state_(std::move(state)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir) {
  auto state = std::make_unique<StoreState>(StoreState{.db = TRY(persistence::open(data_dir))});
  Connection& db = state->db;

  // Replies that were still streaming when the last run ended will never finish.
  TRY(on_its_own([&] {
    SQLite::Statement cancel(db, "UPDATE messages SET status = ?1 WHERE status = ?2");
    bind_all(cancel, enc(MessageStatus::Cancelled), enc(MessageStatus::Streaming));
    cancel.exec();
  }));

  auto settings = persistence::settings::load_settings(db);
  if (!settings) return fail(err(settings.error()));
  state->settings = std::move(*settings);
  hand_to_process(state->settings);

  auto threads = rows::load_threads(db);
  if (!threads) return fail(err(threads.error()));
  state->threads = std::move(*threads);

  // No turn runs at start-up, so a goal left active is paused until the person resumes it.
  TRY(in_transaction(db, [&] {
    for (Thread& t : state->threads) {
      if (!t.goal || t.goal->status != GoalStatus::Active) continue;
      t.goal->status = GoalStatus::Paused;
      check(rows::save_thread_row(db, t));
    }
  }));

  auto folders = rows::load_folders(db);
  if (!folders) return fail(err(folders.error()));
  state->folders = std::move(*folders);

  return std::unique_ptr<Store>(new Store(std::move(state)));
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
  return state_->threads;
}

std::optional<Thread> Store::thread(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = find_first(state_->threads, with_id(id));
  if (it == state_->threads.end()) return std::nullopt;
  return *it;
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

  Connection& db = state_->db;
  TRY(in_transaction(db, [&] {
    for (const Thread& t : threads) {
      check(rows::save_thread_row(db, t));
      for (size_t i = 0; i < t.messages.size(); ++i)
        check(rows::save_message(db, t.id, static_cast<int64_t>(i), *t.messages[i]));
    }
  }));
  for (Thread& t : threads) state_->threads.push_back(std::move(t));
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
    delete_thread_keys(state_->db, {thread});
  }));
  std::erase_if(state_->threads, with_id(id));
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
    delete_thread_keys(state_->db, ids);
    run(state_->db, "DELETE FROM folders WHERE project_id = ?1", project);
  }));
  std::erase_if(state_->threads, in_project);
  std::erase_if(state_->folders, in_project);
  return {};
}

Status Store::update_thread(std::string_view id, const std::function<void(Thread&)>& change) {
  std::lock_guard lock(mutex_);
  auto& cached = state_->threads;
  auto it = find_first(cached, with_id(id));
  if (it == cached.end()) return {};
  Thread copy = copy_for_change(*it);
  change(copy);
  return save_thread_change(*state_, static_cast<size_t>(it - cached.begin()), std::move(copy));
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
  auto now = static_cast<int64_t>(std::min<uint64_t>(system::time::now_ms(), std::numeric_limits<int64_t>::max()));
  ScheduledTask ready = TRY(scheduled::prepared(std::move(task), now));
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
  auto now = static_cast<int64_t>(std::min<uint64_t>(system::time::now_ms(), std::numeric_limits<int64_t>::max()));
  std::lock_guard lock(mutex_);
  return scheduled::task_skipped(state_->db, id, next_run_at, now);
}

}  // namespace quorbelin::persistence
