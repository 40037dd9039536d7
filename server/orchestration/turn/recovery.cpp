#include "orchestration/turn/recovery.h"

#include <algorithm>

#include "orchestration/goal/state.h"
#include "persistence/store.h"

namespace quorbelin::orchestration::turn::recovery {

using threads::messages::CheckStatus;
using threads::types::GoalStatus;

namespace {

bool checks_running(const threads::messages::Message& m) { return m.checks && m.checks->status == CheckStatus::Running; }

}  // namespace

Status recover(persistence::Store& store) {
  for (const auto& thread : store.threads()) {
    std::optional<threads::types::Goal> goal = thread.goal;
    bool dismissed = false;
    if (goal && (goal->status == GoalStatus::Blocked || goal->status == GoalStatus::Complete)) {
      // An ended goal stays ended: its mark keeps the agent's later reports of it from bringing it back.
      TRY(store.dismiss_goal(thread.id, goal::state::mark(*goal)));
      goal.reset();
    } else if (goal) {
      dismissed = goal::state::is_dismissed(store, thread.id, *goal);
    }
    bool checks = std::any_of(thread.messages.begin(), thread.messages.end(),
                              [](const auto& m) { return checks_running(*m); });
    if (!dismissed && !checks) continue;
    TRY(store.update_thread(thread.id, [&](threads::types::Thread& t) {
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
