#include "persistence/store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "computer/enabled.h"
#include "logging/core/log.h"
#include "persistence/codec.h"
#include "persistence/read_ahead.h"
#include "persistence/scheduled.h"
#include "persistence/settings.h"
#include "persistence/threads.h"
#include "provider/agent_paths/agent_paths.h"
#include "scheduled/next_run.h"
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
size_t call_bytes(const ::quorbelin::threads::messages::ToolCall& call) {
  return sizeof(call) + text_bytes(call.id) + text_bytes(call.name) + text_bytes(call.summary) +
         text_bytes(call.output) + text_bytes(call.parent) + text_bytes(call.child_thread_id);
}

// What of message_bytes appending text can change: the text, the count of parts and the last
// part's own text. Weighing only that keeps a run of text as cheap in a long reply as in a short one.
size_t appended_bytes(const Message& m) {
  size_t n = text_bytes(m.text) + m.parts.size() * sizeof(::quorbelin::threads::messages::MessagePart);
  if (!m.parts.empty())
    if (const auto* last = std::get_if<::quorbelin::threads::messages::TextPart>(&m.parts.back()))
      n += text_bytes(last->text);
  return n;
}

size_t message_bytes(const Message& m) {
  size_t n = sizeof(Message) + 2 * sizeof(void*) + text_bytes(m.id) + text_bytes(m.text) + text_bytes(m.error);
  for (const auto& call : m.tools) n += call_bytes(call);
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

// Walks a list of messages as borrowing copies of them (see `Cow::borrowing`), so that a list of
// them is made in one pass over storage it already has.
class Borrowing {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Cow<Message>;
  using difference_type = ptrdiff_t;
  using pointer = void;
  using reference = Cow<Message>;

  Borrowing() = default;
  explicit Borrowing(const Cow<Message>* at) : at_(at) {}
  Cow<Message> operator*() const { return Cow<Message>::borrowing(*at_); }
  Borrowing& operator++() {
    ++at_;
    return *this;
  }
  Borrowing operator++(int) {
    Borrowing was = *this;
    ++at_;
    return was;
  }
  bool operator==(const Borrowing&) const = default;

 private:
  const Cow<Message>* at_ = nullptr;
};

// A copy of the thread to change whose messages borrow the cached ones, so that making it (and
// dropping it after a failed write) touches none of them however long the conversation; a message
// the change alters is copied first, as ever. Its list is the one the last change worked on, whose
// entries own nothing and, after a change of the same thread, already borrow the cached messages
// at their places: those are only compared, and the rest written over in place. It has room to
// grow, so that appending a message, the most common change, does not move a long list to a
// larger array. It lives only as long as the change: `change_cached` gives the messages the change
// made to the cached list, which keeps owning every other one.
Thread copy_for_change(Thread& cached, Messages& spare) {
  Messages messages = std::move(cached.messages);
  struct Restore {
    Thread& thread;
    Messages& messages;
    ~Restore() { thread.messages = std::move(messages); }
  } restore{cached, messages};
  Thread copy = cached;
  copy.messages = std::move(spare);
  Messages& list = copy.messages;
  if (list.capacity() <= messages.size()) {
    list.clear();
    list.reserve(messages.size() + messages.size() / 8 + 8);
  }
  if (list.size() > messages.size()) list.erase(list.begin() + static_cast<ptrdiff_t>(messages.size()), list.end());
  const size_t kept = list.size();
  for (size_t i = 0; i < kept; ++i)
    if (!list[i].same(messages[i])) list[i] = Cow<Message>::borrowing(messages[i]);
  list.insert(list.end(), Borrowing(messages.data() + kept), Borrowing(messages.data() + messages.size()));
  return copy;
}

// A message of a changed list as the cached list may keep it. One of the change's own (a value it
// made, or a share it was handed) is moved over; one borrowed from `cached` (see
// `copy_for_change`) gets a share of the cached message, found by its value's address, so that
// repeating a message shares it. `owners` is built on the first borrowed message that moved, which
// a change rarely makes. Called before `cached` changes, as it owns what is borrowed.
Cow<Message> owned(Cow<Message>& m, const Messages& cached,
                   std::optional<std::unordered_map<const Message*, const Cow<Message>*>>& owners) {
  if (!m.borrowed()) return std::move(m);
  if (!owners) {
    owners.emplace();
    owners->reserve(cached.size());
    for (const auto& c : cached) owners->emplace(c.operator->(), &c);
  }
  Cow<Message> kept = std::move(m);
  if (auto it = owners->find(kept.operator->()); it != owners->end())
    kept.adopt(*it->second);
  else
    kept = Cow<Message>(*kept);  // not borrowed from this list: a copy of its own, never a dangling one
  return kept;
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

namespace {

// The ids of the cached messages at `vacated` that no message of the changed list has. A change
// rarely vacates more than a few messages (one dropped, or the end cut off): their ids are looked
// for in one pass over the changed list, compared as they are, so that the cost does not include
// hashing, or a set node for, every message of a long thread. Many vacated ids take a set of the
// changed list's ids instead, so that the search stays one pass however many there are.
std::vector<std::string> gone_ids(const Messages& before, const Messages& after, const std::vector<size_t>& vacated) {
  constexpr size_t kFew = 8;
  std::vector<std::string> gone;
  if (vacated.empty()) return gone;
  if (vacated.size() > kFew) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(after.size());
    for (const auto& m : after) ids.insert(m->id);
    for (size_t i : vacated)
      if (!ids.contains(before[i]->id)) gone.push_back(before[i]->id);
    return gone;
  }
  std::vector<std::string_view> wanted;
  for (size_t i : vacated) wanted.push_back(before[i]->id);
  for (const auto& m : after) {
    std::erase(wanted, std::string_view(m->id));
    if (wanted.empty()) return gone;
  }
  // In the order of `vacated`, as the set above gives them.
  for (size_t i : vacated)
    if (std::find(wanted.begin(), wanted.end(), before[i]->id) != wanted.end()) gone.push_back(before[i]->id);
  return gone;
}

// What `save_thread_change` does, leaving `changed.messages` to the caller: after a successful
// write it holds only entries that own nothing, each borrowing the cached message at its place,
// ready to be the next change's copy.
Status change_cached(StoreState& state, size_t index, Thread& changed) {
  Thread& cached = state.threads.at(index);
  auto held = state.held.threads.find(cached.id);
  if (held == state.held.threads.end())
    return fail(fmt::format("Database error: the messages of the chat {} were not read before the change", cached.id));
  Messages& before = cached.messages;
  Messages& after = changed.messages;

  // Messages are compared by index, in one pass. A message a change did not touch is still the
  // very same value, so identity settles nearly every index without reading the message; only the
  // few it does not settle are compared. A cached message may be gone where another id now stands
  // and past a shorter end: it is gone when no message of the changed thread has its id.
  std::vector<size_t> positions;  // of `after`, to write
  std::vector<size_t> vacated;    // of `before`, holding a message that may be gone
  std::vector<size_t> differing;  // of both, holding another value
  const size_t common = std::min(before.size(), after.size());
  for (size_t i = 0; i < common; ++i) {
    // The run of untouched messages, in a loop that reads nothing else: the lists' storage does
    // not move while they are compared.
    {
      const Cow<Message>* a = after.data();
      const Cow<Message>* b = before.data();
      while (i < common && a[i].same(b[i])) ++i;
      if (i == common) break;
    }
    differing.push_back(i);
    if (!(*after[i] == *before[i])) positions.push_back(i);
    if (after[i]->id != before[i]->id) vacated.push_back(i);
  }
  for (size_t i = common; i < after.size(); ++i) positions.push_back(i);
  for (size_t i = common; i < before.size(); ++i) vacated.push_back(i);

  std::vector<std::string> removed = gone_ids(before, after, vacated);

  // The held size follows the messages written and the ones past the new end; a message that
  // only moved is counted as if it were new, near enough.
  ptrdiff_t bytes = 0;  // what the held messages grow by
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

  // The cached list becomes the changed one by taking the messages written at their indexes and
  // dropping those past a shorter end: every other index already holds the very same message or
  // an equal one. So the list is not rebuilt, and the cost follows what changed, not its length.
  std::optional<std::unordered_map<const Message*, const Cow<Message>*>> owners;
  std::vector<Cow<Message>> taken;
  taken.reserve(positions.size());
  for (size_t i : positions) taken.push_back(owned(after[i], before, owners));
  if (after.size() < before.size()) before.erase(before.begin() + static_cast<ptrdiff_t>(after.size()), before.end());
  for (size_t k = 0; k < positions.size(); ++k) {
    if (positions[k] < before.size())
      before[positions[k]] = std::move(taken[k]);
    else
      before.push_back(std::move(taken[k]));
  }

  auto& entry = held->second;
  size_t grown = static_cast<size_t>(std::max<ptrdiff_t>(0, static_cast<ptrdiff_t>(entry.bytes) + bytes));
  state.held.bytes = state.held.bytes - entry.bytes + grown;
  entry.bytes = grown;
  entry.used = ++state.held.clock;
  // What the change's list still owns goes: the messages it made were moved over above, and an
  // equal copy it made is not kept. It is left borrowing the cached list at every place, so that
  // the next change of this thread finds its copy made.
  for (size_t i : differing) after[i] = Cow<Message>::borrowing(before[i]);
  for (size_t i = common; i < after.size(); ++i) after[i] = Cow<Message>::borrowing(before[i]);
  Messages messages = std::move(before);
  Messages working = std::move(after);
  cached = std::move(changed);
  cached.messages = std::move(messages);
  changed.messages = std::move(working);
  return {};
}

}  // namespace

Status save_thread_change(StoreState& state, size_t index, Thread changed) {
  return change_cached(state, index, changed);
}

// ---- opening -----------------------------------------------------------------------------------

Store::Store(std::unique_ptr<StoreState> state) : state_(std::move(state)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir) {
  auto state = std::make_unique<StoreState>(TRY(persistence::open(data_dir)));
  Connection& db = state->db;
  // Their pages are asked for all at once while the repairs run, instead of one by one as read.
  auto reading = read_ahead::start(db, rows::kReadInFullAtOpen);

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
  TRY(change_cached(*state_, *index, copy));
  state_->spare = std::move(copy.messages);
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

Status Store::update_tool_call(std::string_view id, std::string_view message_id, std::string_view tool_id,
                               std::optional<uint64_t> started_at, const std::function<void(Thread&)>& change) {
  namespace msg = ::quorbelin::threads::messages;
  std::lock_guard lock(mutex_);
  auto index = TRY(held_index(*state_, id));
  if (!index) return {};
  Thread& thread = state_->threads[*index];

  // The call's place: a started call is the last one, a changed call the first with its id (the
  // one the change finds). Only that call is weighed again, which costs the same however many the
  // message holds.
  auto place_of = [&](const Message& m) -> std::optional<size_t> {
    if (started_at) return m.tools.empty() || m.tools.back().id != tool_id ? std::nullopt
                                                                           : std::optional(m.tools.size() - 1);
    for (size_t i = 0; i < m.tools.size(); ++i)
      if (m.tools[i].id == tool_id) return i;
    return std::nullopt;
  };
  const Cow<Message>* before = msg::find_message(std::as_const(thread.messages), message_id);
  std::optional<size_t> place = before && !started_at ? place_of(**before) : std::nullopt;
  size_t bytes_before = place ? call_bytes((*before)->tools[*place]) : 0;
  change(thread);
  const Cow<Message>* found = msg::find_message(std::as_const(thread.messages), message_id);
  const Message* message = found ? &found->get() : nullptr;
  if (message && started_at) place = place_of(*message);
  if (message && place && *place >= message->tools.size()) place.reset();
  int64_t position = found ? found - thread.messages.data() : 0;
  Statements& statements = state_->statements;
  // A change of a call the message does not have changed nothing of the message.
  const Message* changed = started_at || place ? message : nullptr;
  auto written = write_message(*state_, thread, changed, position, true, [&] {
    bool alone = place && checked(rows::save_tool_call(statements, thread.id, message_id, *place,
                                                       message->tools[*place]));
    if (alone && started_at)
      alone = checked(rows::append_tool_part(statements, thread.id, message_id, tool_id, *started_at));
    if (!alone) check(rows::save_message(statements, thread.id, position, *message));
  });
  if (message && place) {
    size_t bytes_after = call_bytes(message->tools[*place]) + (started_at ? sizeof(msg::MessagePart) : 0);
    reweigh(state_->held, thread.id, bytes_before, bytes_after);
  }  // else the change found no call and changed nothing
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
  size_t bytes_before = found ? appended_bytes(**found) : 0;
  if (found) ::quorbelin::threads::messages::append_text(found->mut(), text, now);
  const Message* message = found ? &found->get() : nullptr;
  int64_t position = found ? found - thread.messages.data() : 0;
  Statements& statements = state_->statements;
  // Appended text leaves the thread row as it was, so only the run is written.
  auto written = write_message(*state_, thread, message, position, false, [&] {
    if (!checked(rows::append_message_text(statements, thread.id, message_id, text, now)))
      check(rows::save_message(statements, thread.id, position, *message));
  });
  if (message) reweigh(state_->held, thread.id, bytes_before, appended_bytes(*message));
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
  ScheduledTask ready = TRY(scheduled::prepared(std::move(task), ::quorbelin::scheduled::now_ms()));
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
  int64_t now = ::quorbelin::scheduled::now_ms();
  std::lock_guard lock(mutex_);
  return scheduled::task_skipped(state_->db, id, next_run_at, now);
}

}  // namespace quorbelin::persistence
