/*
 * Builds the program's argument list and the JSON lines that steer a running turn. The lines are
 * put together as Json values and all pass through line(), which fixes the order of their members.
 * Requests from this side share the envelope made by control_request(), while approval_reply()
 * answers a request the program made and so reuses that request's id. Nothing is sent or stored
 * here: each function returns text for its caller to deliver.
 */
#include "provider/claude/input.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/uuid.h"
#include "provider/members.h"

namespace quorbelin::provider::claude::input {

namespace {

constexpr std::string_view kDenied = "The user denied this action.";

// Plan mode is tested first and hides the access mode: FullAccess with plan_mode set gives "plan",
// not "bypassPermissions".
std::string_view permission_mode(const TurnSpec& spec) {
  using threads::types::AccessMode;
  if (spec.plan_mode) return "plan";
  switch (spec.access_mode) {
    case AccessMode::Supervised:
      return "manual";
    case AccessMode::AutoAcceptEdits:
      return "acceptEdits";
    case AccessMode::Auto:
      return "auto";
    case AccessMode::FullAccess:
      return "bypassPermissions";
  }
  // Reached only by a value outside the four enumerators, which is treated like Supervised.
  return "manual";
}

// An absent text and one that trims to nothing, such as "  ", count alike.
bool blank(std::optional<std::string_view> text) { return !text || unicode::trim(*text).empty(); }

std::string line(const Json& value) { return members::write_sorted(value); }

std::string control_request(std::string_view request_id, Json request) {
  return line(Json{{"type", "control_request"}, {"request_id", request_id}, {"request", std::move(request)}});
}

}  // namespace

std::vector<std::string> turn_args(const TurnSpec& spec) {
  // These twelve arguments are present in every turn; the optional ones follow them.
  std::vector<std::string> args{"-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--forward-subagent-text",
                                "--permission-mode",
                                std::string(permission_mode(spec)),
                                "--permission-prompt-tool",
                                "stdio"};
  // Each value is joined to its option, so that one beginning with "-" is never read as an option.
  if (spec.session) args.push_back("--resume=" + std::string(*spec.session));
  // Blankness is judged on the trimmed text, but the value is passed on untrimmed.
  if (!blank(spec.model)) args.push_back("--model=" + std::string(*spec.model));
  if (!blank(spec.effort)) args.push_back("--effort=" + std::string(*spec.effort));
  return args;
}

std::string user_line(std::string_view text, std::span<const Image> images, std::optional<std::string_view> priority) {
  // The text block is added even for an empty text, so the content is never an empty array.
  Json content = Json::array({Json{{"type", "text"}, {"text", text}}});
  for (const Image& image : images)
    content.push_back(Json{{"type", "image"},
                           {"source", {{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}}}});
  Json value{{"type", "user"},
             {"message", {{"role", "user"}, {"content", std::move(content)}}},
             {"parent_tool_use_id", nullptr},
             {"session_id", ""}};
  if (priority) value["priority"] = *priority;
  return line(value);
}

std::string approval_reply(const Json& context, bool allowed, const threads::messages::Answers& answers) {
  auto member = [&](const char* key) { return members::member(context, key); };
  Json decision;
  if (allowed) {
    Json input = member("input");
    // Without answers the input is echoed as it is, even when it is null.
    if (!answers.empty()) {
      Json joined = Json::object();
      for (const auto& [question, labels] : answers) {
        std::string text;
        // The separator goes before every label but the first: {"Red", "Blue"} becomes "Red,
        // Blue", and a question without labels becomes an empty string.
        for (size_t i = 0; i < labels.size(); ++i) text += (i == 0 ? "" : ", ") + labels[i];
        joined[question] = std::move(text);
      }
      // Only an object can carry the answers; the tools that ask questions take one.
      if (!input.is_object()) input = Json::object();
      // Replaces an "answers" member that the input already had; its other members stay.
      input["answers"] = std::move(joined);
    }
    decision = Json{{"behavior", "allow"}, {"updatedInput", std::move(input)}};
  } else {
    decision = Json{{"behavior", "deny"}, {"message", kDenied}};
  }
  // The outer "success" stands for a denial too; the decision itself is in the inner "behavior".
  return line(Json{{"type", "control_response"},
                   {"response", {{"subtype", "success"}, {"request_id", member("request_id")}, {"response", decision}}}});
}

std::string interrupt() { return control_request(uuid::v4(), Json{{"subtype", "interrupt"}}); }

std::string stop_task(std::string_view task_id) {
  return control_request(uuid::v4(), Json{{"subtype", "stop_task"}, {"task_id", task_id}});
}

std::string background_task(std::string_view tool_use_id, std::string_view request_id) {
  return control_request(request_id, Json{{"subtype", "background_tasks"}, {"tool_use_id", tool_use_id}});
}

}  // namespace quorbelin::provider::claude::input
