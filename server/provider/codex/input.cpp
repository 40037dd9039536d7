#include "provider/codex/input.h"

#include <nlohmann/json.hpp>

namespace quorbelin::provider::codex::input {

std::vector<std::string> turn_args() {
  return {"app-server", "-c", "tools.update_plan.enabled=true", "-c",
          "features.default_mode_request_user_input=true"};
}

// STAND-IN bodies: see the header.

std::vector<std::string> turn_input(const TurnSpec&) { return {}; }

std::string steer_input(std::string_view, std::string_view, std::string_view,
                        std::span<const threads::messages::Attachment>) {
  return {};
}

std::vector<std::string> agents_args(const TurnSpec&) { return {}; }

std::vector<std::string> compact_args(const TurnSpec&) { return {}; }

}  // namespace quorbelin::provider::codex::input

// ---- thread start, goals: STAND-IN bodies (see the header) ---------------------------------------

namespace quorbelin::provider::codex::input {

Json thread_params(const TurnSpec& spec, std::optional<std::string_view> thread_id) {
  Json params{{"cwd", std::string(spec.root)}};
  if (spec.model) params["model"] = std::string(*spec.model);
  if (spec.instructions) params["developerInstructions"] = std::string(*spec.instructions);
  if (thread_id) {
    params["threadId"] = std::string(*thread_id);
    params["excludeTurns"] = true;
  }
  return params;
}

std::vector<parsed::Parsed> begin(const TurnSpec&, std::string_view, std::optional<std::string_view>) { return {}; }

std::optional<threads::types::Goal> goal_of(const Json& goal) {
  if (!goal.is_object()) return std::nullopt;
  auto status = goal.find("status");
  auto objective = goal.find("objective");
  if (status == goal.end() || !status->is_string() || objective == goal.end() || !objective->is_string())
    return std::nullopt;
  auto parsed_status = json::parse_enum<threads::types::GoalStatus>(status->get<std::string>());
  if (!parsed_status) return std::nullopt;
  auto whole = [&](const char* key) -> std::optional<uint64_t> {
    auto it = goal.find(key);
    if (it == goal.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
  };
  threads::types::Goal out{.objective = objective->get<std::string>(), .status = *parsed_status};
  uint64_t created = whole("createdAt").value_or(0);
  out.started_at = created < 1000000000000ULL ? created * 1000 : created;
  out.checks = 0;
  out.tokens_used = whole("tokensUsed");
  out.token_budget = whole("tokenBudget");
  out.time_used_seconds = whole("timeUsedSeconds");
  return out;
}

std::string goal_reply(const TurnSpec&, const Json&) { return {}; }

}  // namespace quorbelin::provider::codex::input
