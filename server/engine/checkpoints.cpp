// The engine's checkpoint operations (listing, taking and restoring a thread's checkpoints) and the
// attribution of a project watcher's changes to the running turns that made them.

#include <algorithm>

#include "base/record.h"
#include "orchestration/changes/attribution.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/output/events/events.h"
#include "orchestration/runner.h"
#include "server.h"
#include "watch/watcher.h"

namespace quorbelin {

namespace checkpoint = orchestration::changes::checkpoint;
namespace attribution = orchestration::changes::attribution;
using threads::messages::MessageStatus;
using threads::messages::Role;
using threads::types::Thread;

namespace {

// Stores that the reply touched `path`, writes its chat-log line and tells the interface.
void publish_file_touched(Server& server, const std::string& thread_id, const std::string& reply_id,
                          const std::string& path) {
  (void)server.publish(thread_id, orchestration::output::events::FileTouched{reply_id, path});
}

}  // namespace

std::vector<std::string> Server::checkpoints(std::string_view thread_id) {
  auto root = checkpoint_root(thread_id);
  if (!root) return {};
  return checkpoint::list(*root, thread_id);
}

void Server::capture_checkpoint(std::string_view thread_id, std::string_view message_id) {
  if (auto root = checkpoint_root(thread_id)) checkpoint::capture(*root, thread_id, message_id);
}

Result<Thread> Server::restore_checkpoint(std::string_view thread_id, std::string_view message_id) {
  if (runner->is_running(thread_id)) return fail("Stop the running turn before restoring a checkpoint");
  runner->retire_idle(thread_id);
  auto root = checkpoint_root(thread_id);
  if (!root) return fail("Only project tasks have checkpoints");
  auto thread = store->thread(thread_id);
  if (!thread) return fail("Chat not found");
  auto& messages = thread->messages;
  auto at = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m->id == message_id; });
  if (at == messages.end()) return fail("Message not found");
  // What the turns since the message changed, as their replies recorded it.
  checkpoint::RestoreScope scope;
  std::optional<std::string> asked;
  bool answered = false, recorded = false;
  auto close_turn = [&] {
    if (asked && answered && !recorded) scope.unrecorded.push_back(*asked);
  };
  for (auto it = at; it != messages.end(); ++it) {
    const auto& m = **it;
    if (m.role == Role::User) {
      close_turn();
      asked = m.id;
      answered = recorded = false;
    } else {
      answered = true;
      if (m.turn) {
        scope.turns.push_back(*m.turn);
        recorded = true;
      }
    }
  }
  close_turn();
  TRY(checkpoint::restore(*root, thread_id, message_id, scope));

  std::vector<std::string> cut;
  for (auto it = at; it != messages.end(); ++it) cut.push_back((*it)->id);
  // The thread first, the refs after: a failed write leaves the checkpoint in place, so the same
  // restore can be asked for again.
  TRY(store->update_thread(thread_id, [&](Thread& t) {
    auto found = std::find_if(t.messages.begin(), t.messages.end(), [&](const auto& m) { return m->id == message_id; });
    t.messages.erase(found, t.messages.end());
    t.session_id.reset();
    t.goal.reset();
    t.context_pending = !t.messages.empty();
  }));
  checkpoint::remove(*root, thread_id, cut);
  return this->thread(thread_id);
}

void Server::note_project_changes(std::string_view project_id, const std::vector<workspace::FileChange>& changes,
                                  const std::vector<watch::Change>& batch) {
  struct Kept {
    std::string thread_id;
    std::string reply_id;
    std::shared_ptr<attribution::Attribution> record;
  };
  std::vector<Kept> kept;
  std::vector<std::vector<attribution::Candidate>> candidates;
  for (auto& [thread_id, record] : runner->attributions()) {
    auto thread = store->thread(thread_id);
    if (!thread || thread->project_id != project_id) continue;
    auto& messages = thread->messages;
    auto reply = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) {
      return m->role == Role::Assistant && m->status == MessageStatus::Streaming;
    });
    if (reply == messages.rend()) continue;  // idle between replies
    {
      auto lock = record->lock();
      candidates.push_back(record->candidates(changes, batch, (*reply)->files));
    }
    kept.push_back({thread_id, (*reply)->id, record});
  }
  // Every turn's candidates are in before any is decided, so one batch's claims see all covers.
  auto outcomes = attribution::claims(candidates);
  for (size_t i = 0; i < kept.size(); ++i) {
    std::vector<std::string> mine;
    {
      auto lock = kept[i].record->lock();
      for (size_t j = 0; j < candidates[i].size(); ++j) {
        if (outcomes[i][j] == attribution::Outcome::Mine) mine.push_back(candidates[i][j].path);
        kept[i].record->resolve(candidates[i][j], outcomes[i][j]);
      }
    }
    for (const auto& path : mine) publish_file_touched(*this, kept[i].thread_id, kept[i].reply_id, path);
  }
}

}  // namespace quorbelin
