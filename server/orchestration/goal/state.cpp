#include "orchestration/goal/state.h"

#include <fmt/format.h>

#include "logging/core/log.h"
#include "persistence/store.h"
#include "system/time.h"

namespace quorbelin::orchestration::goal::state {

namespace parsed = provider::parsed;

namespace {
constexpr std::string_view kTarget = "quorbelin_server::orchestration::goal::state";

std::string dismissed_key(std::string_view thread_id) { return fmt::format("dismissed-goal:{}", thread_id); }
std::string held_key(std::string_view thread_id) { return fmt::format("held-goal:{}", thread_id); }
}  // namespace

std::string mark(const Goal& goal) { return fmt::format("{}:{}", goal.started_at, goal.objective); }

std::optional<Goal> next_goal(const std::optional<Goal>& current, const GoalUpdate& update, uint64_t now) {
  if (auto* replace = std::get_if<parsed::ReplaceGoal>(&update)) return replace->goal;
  if (auto* objective = std::get_if<parsed::NewObjective>(&update)) {
    Goal goal{.objective = objective->objective, .status = threads::types::GoalStatus::Active, .started_at = now};
    if (current && current->objective == objective->objective) goal.started_at = current->started_at;
    return goal;
  }
  if (!current) return std::nullopt;
  if (std::holds_alternative<parsed::HookFeedback>(update)) {
    Goal goal = *current;
    goal.checks = goal.checks.value_or(0) + 1;
    goal.status = threads::types::GoalStatus::Active;
    return goal;
  }
  if (std::holds_alternative<parsed::ReplyEnded>(update)) return current;
  return std::nullopt;  // cleared
}

std::optional<Goal> next_goal(const std::optional<Goal>& current, const GoalUpdate& update) {
  return next_goal(current, update, system::time::now_ms());
}

Status clear_dismissal(persistence::Store& store, std::string_view thread_id) {
  return store.set_state(dismissed_key(thread_id), "");
}

Status dismiss(persistence::Store& store, std::string_view thread_id, const Goal& goal) {
  return store.dismiss_goal(thread_id, mark(goal));
}

Status forget_held(persistence::Store& store, std::string_view thread_id) {
  return store.set_state(held_key(thread_id), "");
}

bool is_dismissed(persistence::Store& store, std::string_view thread_id, const Goal& goal) {
  auto entry = store.state(dismissed_key(thread_id));
  return entry && *entry == mark(goal);
}

bool update_is_dismissed(persistence::Store& store, std::string_view thread_id, const GoalUpdate& update) {
  if (auto* replace = std::get_if<parsed::ReplaceGoal>(&update)) return is_dismissed(store, thread_id, replace->goal);
  if (auto* objective = std::get_if<parsed::NewObjective>(&update)) {
    auto entry = store.state(dismissed_key(thread_id));
    if (!entry) return false;
    size_t colon = entry->find(':');
    return colon != std::string::npos && entry->substr(colon + 1) == objective->objective;
  }
  return false;
}

bool update_releases_held(persistence::Store& store, std::string_view thread_id, const std::optional<Goal>& current,
                          const GoalUpdate& update) {
  if (!current || !std::holds_alternative<parsed::GoalCleared>(update)) return false;
  auto entry = store.state(held_key(thread_id));
  if (!entry || *entry != mark(*current)) return false;
  if (auto written = store.set_state(held_key(thread_id), ""); !written)
    log_warning(kTarget, "failed to forget a held goal: {}", written.error());
  return true;
}

}  // namespace quorbelin::orchestration::goal::state
