#include "provider/claude/input.h"

#include <nlohmann/json.hpp>

#include "base/uuid.h"

namespace quorbelin::provider::claude::input {

// STAND-IN bodies: see the header.

std::vector<std::string> turn_args(const TurnSpec&) { return {}; }

std::string user_line(std::string_view, std::span<const Image>, std::optional<std::string_view>) { return {}; }

std::string approval_reply(const Json&, bool, const threads::messages::Answers&) { return {}; }

// Control requests: their members are inserted in name order, which is the order on the wire.

std::string stop_task(std::string_view task_id) {
  Json line{{"request", Json{{"subtype", "stop_task"}, {"task_id", std::string(task_id)}}},
            {"request_id", uuid::v4()},
            {"type", "control_request"}};
  return json::write(line);
}

std::string background_task(std::string_view tool_use_id, std::string_view request_id) {
  Json line{{"request", Json{{"subtype", "background_tasks"}, {"tool_use_id", std::string(tool_use_id)}}},
            {"request_id", std::string(request_id)},
            {"type", "control_request"}};
  return json::write(line);
}

}  // namespace quorbelin::provider::claude::input
