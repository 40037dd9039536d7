// A thread's goal as agents report it: the next goal after an agent's update, and the marks that
// keep a goal the person dismissed (or the engine ended) from coming back.
//
// A goal's mark is its decimal startedAt, a colon and its objective. "dismissed-goal:" and
// "held-goal:" followed by a thread id hold the marks in the store's application state; the empty
// text matches no goal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "provider/parsed.h"
#include "threads/types.h"

namespace quorbelin::persistence {
class Store;
}

namespace quorbelin::orchestration::goal::state {

using provider::parsed::GoalUpdate;
using threads::types::Goal;

// "{startedAt}:{objective}".
std::string mark(const Goal& goal);

// The goal after the update; `now` stamps a new objective.
std::optional<Goal> next_goal(const std::optional<Goal>& current, const GoalUpdate& update, uint64_t now);
std::optional<Goal> next_goal(const std::optional<Goal>& current, const GoalUpdate& update);

// Forgets the goal the person dismissed in the thread, so that the agent's reports of it count
// again: the person set or resumed a goal. The store's sentence on failure.
Status clear_dismissal(persistence::Store& store, std::string_view thread_id);
// Writes the goal's mark under the thread's dismissed key and removes the stored goal, in one
// change of the store.
Status dismiss(persistence::Store& store, std::string_view thread_id, const Goal& goal);
// Forgets the goal the engine took back from the agent in this thread.
Status forget_held(persistence::Store& store, std::string_view thread_id);

// True when the thread's dismissed mark equals the goal's.
bool is_dismissed(persistence::Store& store, std::string_view thread_id, const Goal& goal);
// True when the update reports a goal the person dismissed in this thread; updates without a goal
// never are.
bool update_is_dismissed(persistence::Store& store, std::string_view thread_id, const GoalUpdate& update);
// True when the update is the agent's confirmation that it dropped the goal the engine held: the
// held mark is then forgotten and the update is not applied.
bool update_releases_held(persistence::Store& store, std::string_view thread_id, const std::optional<Goal>& current,
                          const GoalUpdate& update);

}  // namespace quorbelin::orchestration::goal::state
