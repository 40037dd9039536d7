// The store: the only owner of the database connection and of the engine's in-memory copy of the
// settings, every thread, the conversations in use, and every sidebar folder.
//
// Opening reads the thread rows and only the messages the thread list shows. A thread's whole
// conversation is read the first time something asks for it, under the lock, and kept while it is
// in use; conversations not used for a while are let go again, oldest use first, once the held
// messages exceed a memory budget. A thread whose reply is still streaming or that has background
// tasks (which live in memory only) is never let go. A thread the store let go of keeps the
// messages the list shows, so the list never reads the database.
//
// Reads answer from memory (reading a conversation first when it is not held) and hand out copies. Every change is written to the database first and
// applied to the copy only after the write committed, so the copy never holds a state the database
// lacks. One mutex guards everything; every operation holds it from start to end, so calls are
// strictly serialised. The mutex is not re-entrant: callables handed to `with_threads`,
// `update_thread`, `update_settings` and `with_locked` must not call the store, the turn runner or
// the event callback; callers emit their events after the store call returned.
//
// Failures are the person's sentences: "Database error: " and the database's description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "persistence/database.h"
#include "persistence/statements.h"
#include "projects/types.h"
#include "provider/types/types.h"
#include "scheduled/types.h"
#include "settings/save.h"
#include "settings/settings.h"
#include "threads/types.h"

namespace quorbelin::persistence {

using Thread = ::quorbelin::threads::types::Thread;
using Message = ::quorbelin::threads::messages::Message;
using Folder = ::quorbelin::projects::Folder;
using Settings = ::quorbelin::settings::Settings;
using AgentKind = ::quorbelin::provider::types::AgentKind;
using ScheduledTask = ::quorbelin::scheduled::ScheduledTask;

// What the store guards. Reachable only under the lock (`Store::with_locked`), for the one writer
// that must change a thread's stored state and its cached copy in a single critical section: the
// end of a turn. Such a writer follows the store's rule: database first, then the cached copy.
// The held budget of conversations when nothing else is set: a few hundred long threads.
inline constexpr size_t kDefaultMessageBudget = size_t{64} << 20;

// Which threads of the list hold their whole conversation, and when each was last used.
struct HeldThreads {
  struct Entry {
    uint64_t used = 0;  // the value of `clock` at its last use
    size_t bytes = 0;   // its messages' estimated memory
  };
  std::unordered_map<std::string, Entry> threads;  // by thread id
  size_t bytes = 0;                                 // the sum over `threads`
  size_t budget = kDefaultMessageBudget;
  uint64_t clock = 0;
};

struct StoreState {
  explicit StoreState(Connection connection) : db(std::move(connection)) {}
  Settings settings;
  // List order: stored position after opening, new ones appended. A thread missing from `held`
  // holds only the messages the thread list shows (see `hold_thread`).
  std::vector<Thread> threads;
  std::vector<Folder> folders;  // list order: stored position after opening, new ones appended
  Connection db;
  Statements statements{db};  // prepared on `db`, for the writes and reads that repeat
  HeldThreads held;
  // The messages whose last write failed, so that their rows are behind the cached messages: the
  // next write of each writes the whole row, tool calls included.
  std::unordered_set<std::string> behind;
  // The list the last change worked on, for the next change's copy. Its entries own nothing (they
  // borrowed, and may name messages gone since, which nothing reads): the next copy writes over
  // them in place, so a change allocates, frees and empties no list, whose cost would follow the
  // conversation's length, and for a long one would make the allocator hand memory back to the
  // system and take it again on every write.
  ::quorbelin::threads::messages::Messages spare;
};

// Makes the thread at `index` of `state.threads` hold its whole conversation, reading it when the
// store let go of it (or never read it), and marks it as just used. A writer inside
// `Store::with_locked` calls it before it reads or copies the thread's messages.
Status hold_thread(StoreState& state, size_t index);

// The store's one way of changing a cached thread, for a writer inside `Store::with_locked` (the
// end of a turn) as for `Store::update_thread`: writes `changed` over the thread at `index` of
// `state.threads` (the thread row, the messages that differ from the cached ones at the same index,
// and deletes for the messages that went away) in one transaction, then replaces the cached thread.
// On failure nothing is cached and the database is rolled back. The cached thread must be held
// (`hold_thread`): a change made from the list's few messages would delete the others, so it is
// refused.
Status save_thread_change(StoreState& state, size_t index, Thread changed);

// Lets go of the conversations used least recently, until the held messages fit the budget; never
// of `keep`'s, nor of a thread with a streaming reply or background tasks.
void let_go(StoreState& state, std::string_view keep = {});

class Store : public ::quorbelin::settings::SettingsStore {
 public:
  // Opens "quorbelin.db" in `data_dir` (migrations and the import of older data included), marks
  // replies left streaming as cancelled, loads the settings (handing their agent paths and the
  // computer-use switch to the process), pauses goals left active and loads threads and folders.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir);

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- app state ---------------------------------------------------------------------------
  std::optional<std::string> state(std::string_view key);  // a database failure reads as none
  Status set_state(std::string_view key, std::string_view value);
  Status clear_state(std::string_view key);  // a missing key is success

  // ---- reads (copies) --------------------------------------------------------------------------
  Settings settings();
  // Every thread with its whole conversation; the ones not held are read for the copy only. A
  // conversation that cannot be read is logged and comes with the list's messages.
  std::vector<Thread> threads();
  // The first thread with exactly that id, its conversation held from then on. None also when its
  // conversation cannot be read (logged).
  std::optional<Thread> thread(std::string_view id);
  std::vector<Folder> folders();
  std::vector<std::pair<AgentKind, std::string>> session_keys();
  std::vector<std::string> imported_sources();
  // The ids of the threads with a message whose checks record still says it is running, found
  // through an index that holds only those messages (for the repair at start-up).
  Result<std::vector<std::string>> running_checks_threads();

  // Runs `read` once on the cached thread list, in list order, under the lock. A thread that is not
  // held has only the messages the thread list shows.
  template <class F>
  auto with_threads(F&& read) -> std::invoke_result_t<F, const std::vector<Thread>&> {
    std::lock_guard lock(mutex_);
    return std::forward<F>(read)(static_cast<const std::vector<Thread>&>(state_->threads));
  }

  // Runs `read` on the one cached thread with this id, under the lock; none when there is no such
  // thread. As with `with_threads`, a thread that is not held has only the messages the list shows.
  template <class F>
  auto with_thread(std::string_view id, F&& read) -> std::optional<std::invoke_result_t<F, const Thread&>> {
    std::lock_guard lock(mutex_);
    for (const Thread& t : state_->threads)
      if (t.id == id) return std::forward<F>(read)(t);
    return std::nullopt;
  }

  // Runs `body` once with the whole guarded state under the lock. For the end of a turn only (which
  // holds its thread with `hold_thread` first).
  template <class F>
  auto with_locked(F&& body) -> std::invoke_result_t<F, StoreState&> {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(*state_);
  }

  // ---- folders -----------------------------------------------------------------------------
  Status create_folder(Folder folder);  // placed after the project's last folder
  Status rename_folder(std::string_view id, std::string_view name);
  Status delete_folder(std::string_view id);  // its threads move to the project's top level

  // ---- threads -----------------------------------------------------------------------------
  // Refuses a thread whose id the store already has (or that appears twice in `threads`).
  Status insert_threads(std::vector<Thread> threads);
  // Renumbers the listed threads (and the archived ones among them) inside `folder_id`. Ids of
  // another project than the first listed thread's are refused; a repeated id counts once.
  Status reorder_threads(const std::vector<std::string>& ids, const std::optional<std::string>& folder_id);
  Status clear_thread(std::string_view id);  // an unknown id is success
  Status dismiss_goal(std::string_view id, std::string_view value);  // "Chat not found"
  Status delete_thread(std::string_view id);  // one transaction; an unknown id is success
  Status delete_project_threads(std::string_view project_id);  // one transaction

  // Applies `change` to a copy of the thread, writes the thread row and only the messages that
  // changed (by index) or went away, in one transaction, then replaces the cached thread. An id
  // the store does not have is success and `change` is not run. An exception thrown by `change`
  // or by a write rolls back and leaves the cache as it was (a thrown change is rethrown).
  // `change` works on a copy whose messages borrow the cached ones, so that making the copy costs
  // the same however long the conversation: it must not keep the thread or its messages past its
  // return (a message it needs later is copied by value, `Message m = *t.messages[i]`).
  Status update_thread(std::string_view id, const std::function<void(Thread&)>& change);

  // The write of a running reply's events: applies `change` to the cached thread itself, then in
  // one transaction writes the thread row and, when `message_id` names one of its messages, that
  // message's row at its place. An id the store does not have is success and `change` is not run.
  // On a database failure the transaction is rolled back and the sentence returned, but the
  // cached thread keeps the change: the next successful write of the same row catches up.
  // `tools_touched` false promises that the change leaves the message's tool calls as they are:
  // they are then not written again, so the write costs the same however large they are.
  Status update_message(std::string_view id, std::optional<std::string_view> message_id,
                        const std::function<void(Thread&)>& change, bool tools_touched = true);

  // The write of a tool event: what `update_message` does for a change that starts the call
  // `tool_id` at `started_at` (`threads::messages::start_tool`), or, without `started_at`, changes
  // the first call of that id and nothing else of the message. Only that call is written (with, for
  // a start, its part beside the message's row), so the write costs the same however many calls and
  // outputs the message holds. A message whose calls are not yet stored one by one, with no row yet,
  // or whose last write failed, is written whole.
  Status update_tool_call(std::string_view id, std::string_view message_id, std::string_view tool_id,
                          std::optional<uint64_t> started_at, const std::function<void(Thread&)>& change);

  // The write of a run of a reply's text: what `update_message` does for a change that only
  // appends `text` to the message at `now` (`threads::messages::append_text`), except that the run
  // is stored beside the message's row instead of rewriting the row, and the thread row, which
  // appended text leaves as it was, is not written again: the write costs the same however long
  // the reply and its tool outputs have grown. Reading the message back gives what the cache
  // holds. A message with no row yet, or whose last write failed, is written whole.
  Status append_message_text(std::string_view id, std::string_view message_id, std::string_view text, uint64_t now);

  // Applies `change` to a copy of the settings, writes it in one transaction, hands the agent
  // paths and the computer-use switch to the process, then replaces the cached settings; returns
  // what `change` returned.
  template <class F>
  auto update_settings_with(F&& change) -> Result<std::invoke_result_t<F, Settings&>> {
    using R = std::invoke_result_t<F, Settings&>;
    if constexpr (std::is_void_v<R>) {
      return write_settings([&](Settings& s) { std::forward<F>(change)(s); });
    } else {
      std::optional<R> result;
      TRY(write_settings([&](Settings& s) { result.emplace(std::forward<F>(change)(s)); }));
      return std::move(*result);
    }
  }
  Status update_settings(const std::function<void(Settings&)>& change) override { return write_settings(change); }

  // The memory the held conversations may take before the least recently used are let go.
  void set_message_budget(size_t bytes);

  // ---- scheduled tasks -----------------------------------------------------------------------
  std::vector<ScheduledTask> scheduled_tasks();  // never fails: a failure is logged, the list empty
  Result<ScheduledTask> save_scheduled_task(ScheduledTask task);
  Status remove_scheduled_task(std::string_view id);
  // `outcome` is the started thread's id, or the failure text.
  Status scheduled_task_ran(std::string_view id, int64_t at, std::optional<int64_t> next_run_at,
                            const std::expected<std::string, std::string>& outcome);
  Status scheduled_task_skipped(std::string_view id, std::optional<int64_t> next_run_at);

 private:
  explicit Store(std::unique_ptr<StoreState> state);
  Status write_settings(const std::function<void(Settings&)>& change);

  std::mutex mutex_;
  std::unique_ptr<StoreState> state_;
};

}  // namespace quorbelin::persistence
