// The thread operations of the engine: creating, copying, changing, listing and removing threads,
// and the title work of a first message. Each looks the thread up, changes it through the store,
// writes its chat-log line once the store call has returned, and tells the turn runner when an
// agent must stop or start afresh. Only the title work emits an event ("titleUpdated", its title
// arrives later); the interface refreshes from the other operations' returned values.

#include <algorithm>
#include <thread>

#include "logging/core/log.h"
#include "logging/thread_log.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/output/events/events.h"
#include "orchestration/runner.h"
#include "server.h"
#include "system/dirs.h"
#include "system/time.h"
#include "threads/attachments.h"
#include "threads/ops.h"
#include "threads/text.h"
#include "threads/titles/titles.h"

namespace quorbelin {

using threads::ops::LOG_TARGET;
using threads::types::AccessMode;
using threads::types::AgentKind;
using threads::types::Thread;
namespace ops = threads::ops;
namespace checkpoint = orchestration::changes::checkpoint;

namespace {

constexpr std::string_view kChatNotFound = "Chat not found";

// Writes one Info line to the thread's chat log under the "chat" source, the part the tests pick
// out of the report.
void chat_line(std::string_view thread_id, std::string_view text) {
  logging::thread_log::THREAD_LOG.text(logging::LogLevel::Info, thread_id, "chat", text);
}

// Turns the store's empty answer for an unknown id into the "Chat not found" error. The operations
// below call it before an update because the store's update does not itself fail for a missing
// thread.
Result<Thread> stored(persistence::Store& store, std::string_view thread_id) {
  auto t = store.thread(thread_id);
  if (!t) return fail(std::string(kChatNotFound));
  return std::move(*t);
}

}  // namespace

Result<Thread> Server::create_thread(const ops::NewThread& spec) {
  // Only the check matters here, the root is not used: an unknown project ends the call before a
  // thread is made or stored.
  if (spec.project_id) TRY(project_root(*spec.project_id));
  std::string title = spec.project_id ? "New task" : "New chat";
  Thread thread = TRY(ops::make_thread(spec, std::move(title), system::time::now_ms()));
  // An id that is already taken is refused here, before the log line, so the existing thread and
  // its log stay as they were.
  TRY(store->insert_threads({thread}));
  chat_line(thread.id, ops::created_line(spec));
  return thread;
}

Result<Thread> Server::fork_thread(std::string_view thread_id, std::string_view message_id) {
  Thread source = TRY(stored(*store, thread_id));
  // The fork is built from this one reading of the source and stored as a thread of its own; the
  // source is not written, even while its reply is still streaming.
  Thread fork = TRY(ops::fork_of(source, message_id, system::time::now_ms()));
  TRY(store->insert_threads({fork}));
  chat_line(fork.id, fmt::format("forked from {} at message {}", thread_id, message_id));
  return fork;
}

// The order matters. The turn stops first so that it no longer works on what is being removed, and
// the checkpoints and session files go before the store clears the thread, because the session id
// needed to find those files is lost with it.
Status Server::clear_thread(std::string_view thread_id) {
  stop_turn(thread_id, false);  // stopped hard, without asking the agent to wind down
  if (auto root = checkpoint_root(thread_id)) checkpoint::remove(*root, thread_id);
  remove_api_session(thread_id);
  TRY(store->clear_thread(thread_id));
  chat_line(thread_id, "cleared: its messages and agent session were deleted");
  return {};
}

void Server::delete_thread(std::string_view thread_id) {
  // As in clear_thread, the turn ends first, and the checkpoints and session files are found
  // through the stored thread, so they must go before the store forgets it.
  runner->cancel(thread_id);
  if (auto root = checkpoint_root(thread_id)) checkpoint::remove(*root, thread_id);
  remove_api_session(thread_id);
  // Only a thread outside a project has a scratch folder to remove; a project's own folder is
  // never touched.
  auto thread = store->thread(thread_id);
  if (thread && !thread->project_id) {
    // Only the one folder the id names below the chats folder; an id that is not a UUID names none.
    if (auto scratch = ops::scratch_folder(chats_dir, thread_id)) {
      std::error_code ec;
      // With the error code the removal does not throw, so a folder that can't be deleted doesn't
      // keep the thread from being deleted.
      std::filesystem::remove_all(*scratch, ec);
    }
  }
  if (auto deleted = store->delete_thread(thread_id); !deleted)
    log_warning(LOG_TARGET, "failed to delete thread: {}", deleted.error());
  // Collects the ids of the direct children and deletes them once the walk over the store's list
  // has ended, since deleting during it would change the list being read. A child's own children
  // stay: with A the parent of B and B the parent of C, deleting A removes A and B but keeps C.
  auto children = store->with_threads([&](const std::vector<Thread>& threads) {
    std::vector<std::string> ids;
    for (const auto& t : threads)
      if (t.parent && t.parent->thread_id == thread_id) ids.push_back(t.id);
    return ids;
  });
  for (const auto& child : children)
    if (auto deleted = store->delete_thread(child); !deleted)
      log_warning(LOG_TARGET, "failed to delete a subagent's thread: {}", deleted.error());
}

Status Server::rename_thread(std::string_view thread_id, std::string_view title) {
  // The name is trimmed and cut before the lookup, so an empty name is refused even for an unknown
  // thread.
  std::string name = TRY(threads::text::typed_name(title));
  TRY(stored(*store, thread_id));
  TRY(store->update_thread(thread_id, [&](Thread& t) { t.title = name; }));
  chat_line(thread_id, "renamed");
  return {};
}

// Returns at once; the title is worked out on a detached thread. That thread owns its request and
// steps and holds the engine only weakly, so it neither keeps the engine alive nor uses it once it
// is gone. The setting for generated titles is read here, so a later change doesn't affect this
// request.
void Server::name_thread(std::string thread_id, std::string text, std::string expected_title,
                         provider::types::AgentKind agent, std::optional<std::string> model) {
  threads::title::Request request{std::move(text), agent, std::move(model), store->settings().tokens.generate_titles};
  auto steps = title_steps(weak_from_this(), std::move(thread_id), std::move(expected_title));
  std::thread([request = std::move(request), steps = std::move(steps)] { threads::title::run(request, steps); })
      .detach();
}

// Builds the two steps the title work calls: storing the title and announcing it. Each locks the
// weak reference anew, so an engine that closed in between turns the step into nothing.
threads::title::RunSteps Server::title_steps(std::weak_ptr<Server> engine, std::string thread_id,
                                             std::string expected_title) {
  auto store_if_unchanged = [engine, thread_id, expected_title](const std::string& title) {
    auto server = engine.lock();
    if (!server) return false;
    bool replaced = false;
    // The comparison happens inside the update, against the title stored at that moment. If the
    // thread was "New chat" when the work began and has since been renamed "Mine", the titles
    // differ, nothing is replaced and the step answers false.
    auto stored = server->store->update_thread(thread_id, [&](Thread& t) {
      if (t.title != expected_title) return;
      t.title = title;
      replaced = true;
    });
    // True only when the title was replaced and the store accepted the update; a thread deleted
    // meanwhile leaves replaced false.
    return replaced && stored.has_value();
  };
  auto emit = [engine, thread_id](const std::string& title) {
    if (auto server = engine.lock()) server->emit({thread_id, orchestration::output::events::TitleUpdated{title}});
  };
  return {std::move(store_if_unchanged), std::move(emit)};
}

std::vector<Thread> Server::list_threads() {
  // The summaries are made inside the store call, so the full messages of each thread need not be
  // copied out for a list.
  auto summaries = store->with_threads([](const std::vector<Thread>& threads) {
    std::vector<Thread> out;
    out.reserve(threads.size());
    for (const auto& t : threads) out.push_back(ops::thread_summary(t));
    return out;
  });
  // Lower positions come first. A new thread's position is its negated creation time, so one made
  // at 2000 (-2000) stands before one made at 1000 (-1000); the stable sort keeps equal positions
  // in the store's order.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const Thread& a, const Thread& b) { return a.position < b.position; });
  return summaries;
}

Result<Thread> Server::thread(std::string_view thread_id) { return stored(*store, thread_id); }

std::optional<std::string> Server::last_thread_id() { return store->state("last_thread_id"); }

// The id is not checked against the stored threads, so a reader must expect one that names no
// thread.
Status Server::set_last_thread_id(std::string_view thread_id) { return store->set_state("last_thread_id", thread_id); }

Status Server::reorder_threads(const std::vector<std::string>& ids, const std::optional<std::string>& folder_id) {
  // Checks that the folder exists before any position changes; without a folder there is nothing
  // to check.
  if (folder_id) TRY(folder(*folder_id));
  return store->reorder_threads(ids, folder_id);
}

// ---- the thread settings ---------------------------------------------------------------------------

Status Server::set_thread_model(std::string_view thread_id, AgentKind agent, std::optional<std::string> model) {
  Thread before = TRY(stored(*store, thread_id));
  TRY(ops::check_model(model));
  // A conversation belongs to the agent that holds its session. A fork with context_pending has
  // messages but no agent has taken them up yet, so it may still change.
  if (agent != before.agent && !before.messages.empty() && !before.context_pending)
    return fail("The agent can't change after the conversation has started");
  // Comes after the checks, so an unchanged choice is validated but causes no write, no log line
  // and no restart of an idle agent.
  if (agent == before.agent && model == before.model) return {};
  TRY(store->update_thread(thread_id, [&](Thread& t) {
    t.agent = agent;
    t.model = model;
  }));
  chat_line(thread_id, ops::model_line(agent, model));
  runner->retire_idle(thread_id);
  return {};
}

namespace {

// Stores one field of a thread's settings; when the value differs from the one before, writes the
// chat-log line and retires the idle agent, so the next turn starts with the new setting. Gives the
// thread as it was before when the value changed.
template <class T>
Result<std::optional<Thread>> store_setting(persistence::Store& store, orchestration::Runner& runner,
                                            std::string_view thread_id, T Thread::*field, const T& value,
                                            std::string_view line) {
  Thread before = TRY(stored(store, thread_id));
  TRY(store.update_thread(thread_id, [&](Thread& t) { t.*field = value; }));
  // The value has been written by now even when equal; the comparison only decides whether there
  // is a change to log and an agent to retire.
  if (before.*field == value) return std::nullopt;
  chat_line(thread_id, line);
  runner.retire_idle(thread_id);
  return before;
}

}  // namespace

Status Server::set_thread_effort(std::string_view thread_id, std::optional<std::string> effort) {
  // Checked before the lookup, so a refused effort never reaches the store.
  TRY(ops::check_effort(effort));
  TRY(store_setting(*store, *runner, thread_id, &Thread::effort, effort, ops::effort_line(effort)));
  return {};
}

Status Server::set_thread_plan_mode(std::string_view thread_id, bool plan_mode) {
  TRY(store_setting(*store, *runner, thread_id, &Thread::plan_mode, plan_mode, ops::plan_mode_line(plan_mode)));
  return {};
}

Status Server::set_thread_access_mode(std::string_view thread_id, AccessMode mode) {
  TRY(store_setting(*store, *runner, thread_id, &Thread::access_mode, mode, ops::access_line(mode)));
  return {};
}

Status Server::set_thread_compact_window(std::string_view thread_id, std::optional<uint64_t> window) {
  auto before = TRY(store_setting(*store, *runner, thread_id, &Thread::compact_window, window, ops::compact_window_line(window)));
  // Empty means the window is the same as before, so a running turn has nothing to learn.
  if (!before) return {};
  // The running turn learns the window now in force: the thread's own, else its agent kind's.
  auto tokens = store->settings().tokens;
  // For example, 50000 is passed on as it is, while clearing the window of an Api thread whose
  // kind is set to 96000 sends 96000. The agent comes from the earlier reading, as this operation
  // doesn't change it.
  runner->set_compact_window(thread_id, window ? *window : settings::compact_window(tokens, before->agent));
  return {};
}

Status Server::set_thread_archived(std::string_view thread_id, bool archived) {
  TRY(stored(*store, thread_id));
  // The lookup above comes first, so an unknown id is reported and stops nothing; the turn is then
  // cancelled before the archive time is set.
  if (archived) runner->cancel(thread_id);
  std::optional<uint64_t> at;
  // Left empty when unarchiving, which clears the stored time. Archiving again sets a newer time
  // and logs again, as nothing compares with the old value.
  if (archived) at = system::time::now_ms();
  TRY(store->update_thread(thread_id, [&](Thread& t) { t.archived_at = at; }));
  chat_line(thread_id, archived ? "archived" : "unarchived");
  return {};
}

Status Server::set_thread_favorite(std::string_view thread_id, bool favorite) {
  TRY(stored(*store, thread_id));
  return store->update_thread(thread_id, [&](Thread& t) { t.favorite = favorite; });
}

Status Server::set_thread_pinned(std::string_view thread_id, bool pinned) {
  // Only pinning needs the project. Unpinning skips the lookup and so succeeds for an unknown id
  // too.
  if (pinned) {
    Thread before = TRY(stored(*store, thread_id));
    if (!before.project_id) return fail("Only tasks in a project can be pinned");
  }
  return store->update_thread(thread_id, [&](Thread& t) { t.pinned = pinned; });
}

// ---- what a thread leaves elsewhere ----------------------------------------------------------------

void Server::remove_api_session(std::string_view thread_id) {
  auto thread = store->thread(thread_id);
  if (!thread || thread->agent != AgentKind::Api || !thread->session_id) return;
  const auto& data = system::dirs::dirs().data;
  if (data.empty()) return;  // no data folder installed: nothing of ours to remove
  ops::remove_session_files(data / "api-sessions", *thread->session_id);
}

// Empty for an unknown thread, a thread outside a project, or a project whose root can't be found;
// callers then skip the checkpoints.
std::optional<std::filesystem::path> Server::checkpoint_root(std::string_view thread_id) {
  auto thread = store->thread(thread_id);
  if (!thread || !thread->project_id) return std::nullopt;
  auto root = project_root(*thread->project_id);
  if (!root) return std::nullopt;
  return *root;
}

}  // namespace quorbelin

namespace quorbelin {

// The attachment operations work in the engine's own pasted folder.
Status Server::save_text_file(std::string_view path, std::string_view text) {
  return threads::attachments::save_text_file(std::filesystem::path(std::string(path)), text);
}

Result<threads::messages::Attachment> Server::save_pasted_text(std::string_view text) {
  return threads::attachments::save_pasted_text(pasted_dir, text);
}

// Takes the image as base64 text; save_pasted_image_bytes takes the raw bytes. Both write to the
// same folder.
Result<threads::messages::Attachment> Server::save_pasted_image(std::string_view media_type, std::string_view base64,
                                             const std::optional<std::string>& name) {
  return threads::attachments::save_pasted_image(pasted_dir, media_type, base64, name);
}

Result<threads::messages::Attachment> Server::save_pasted_image_bytes(std::string_view media_type, std::string_view bytes,
                                                   const std::optional<std::string>& name) {
  return threads::attachments::save_pasted_image_bytes(pasted_dir, media_type, bytes, name);
}

}  // namespace quorbelin
