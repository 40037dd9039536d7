#include "provider/api/turn.h"

#include <nlohmann/json.hpp>

#include "provider/probe.h"

namespace quorbelin::provider::api::turn {

std::vector<std::string> turn_args() { return {"--api-bridge"}; }

// STAND-IN bodies: see the header.

std::string bridge_request(const spec::TurnSpec&) { return {}; }

std::string steer_line(std::string_view, std::span<const spec::Image>) { return {}; }

std::vector<parsed::Parsed> parse(const Json&, std::string_view) { return {}; }

// The bridge's input lines keep their members in ascending order of their names.

std::string approval_reply(const Json& context, bool allowed, const threads::messages::Answers& answers) {
  Json line = Json::object();
  line["allow"] = allowed;
  Json by_question = Json::object();
  for (const auto& [id, labels] : answers) by_question[id] = labels;
  line["answers"] = std::move(by_question);
  line["id"] = context.is_object() && context.contains("id") ? context["id"] : Json();
  line["type"] = "reply";
  return json::write(line);
}

std::string compact_window_line(uint64_t window) {
  Json line = Json::object();
  line["type"] = "compactWindow";
  line["window"] = window;
  return json::write(line);
}

std::string mcp_reply(const Json& id, const Result<std::string>& result) {
  Json line = Json::object();
  if (!result) line["error"] = result.error();
  line["id"] = id;
  if (result) line["output"] = *result;
  line["type"] = "reply";
  return json::write(line);
}

void auth(types::AgentStatus& status) { probe::sign_in_not_checked(status); }

}  // namespace quorbelin::provider::api::turn
