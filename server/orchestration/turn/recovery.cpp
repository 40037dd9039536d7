#include "orchestration/turn/recovery.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orchestration/goal/state.h"
#include "logging/core/log.h"
#include "persistence/store.h"

namespace quorbelin::orchestration::turn::recovery {

using threads::messages::CheckStatus;
using threads::types::GoalStatus;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::orchestration::turn::recovery";

bool checks_running(const threads::messages::Message& m) { return m.checks && m.checks->status == CheckStatus::Running; }

}  // namespace

Status recover(persistence::Store& store) {
  // Only the threads that can need repair are read: goals are on the thread rows the store already
  // holds, and the store finds the running checks through an index. Reading every conversation
  // here would make start-up follow the number of messages stored.
  auto found = store.running_checks_threads();
  if (!found) {
    // Only the repair of check runs is lost; the records keep saying "running" until a later start.
    log_error(kTarget, "the chats with running checks could not be found: {}", found.error());
    found.emplace();
  }
  std::unordered_set<std::string> with_checks(found->begin(), found->end());
  struct Candidate {
    std::string id;
    std::optional<threads::types::Goal> goal;
  };
  auto candidates = store.with_threads([&](const std::vector<threads::types::Thread>& threads) {
    std::vector<Candidate> out;
    for (const auto& t : threads)
      if (t.goal || with_checks.contains(t.id)) out.push_back({t.id, t.goal});
    return out;
  });

  for (auto& [id, goal] : candidates) {
    bool dismissed = false;
    if (goal && (goal->status == GoalStatus::Blocked || goal->status == GoalStatus::Complete)) {
      // An ended goal stays ended: its mark keeps the agent's later reports of it from bringing it back.
      TRY(store.dismiss_goal(id, goal::state::mark(*goal)));
      goal.reset();
    } else if (goal) {
      dismissed = goal::state::is_dismissed(store, id, *goal);
    }
    bool checks = false;
    if (with_checks.contains(id)) {
      // The database's reading of the record decided the candidates; the record as the engine reads
      // it decides the repair, so a damaged record is left as it is.
      auto thread = store.thread(id);
      checks = thread && std::any_of(thread->messages.begin(), thread->messages.end(),
                                     [](const auto& m) { return checks_running(*m); });
    }
    if (!dismissed && !checks) continue;
    TRY(store.update_thread(id, [&](threads::types::Thread& t) {
      if (dismissed) t.goal.reset();
      for (auto& m : t.messages) {
        if (!checks_running(*m)) continue;
        auto& record = *m.mut().checks;
        record.status = CheckStatus::NotRun;
        record.note = std::string(kChecksNote);
      }
    }));
  }
  return {};
}

}  // namespace quorbelin::orchestration::turn::recovery
