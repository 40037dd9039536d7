/*
 * Turns one JSON line with an "items" array into Parsed values without any agent's real output
 * format, so a script can name directly the events the reader is to get. parse_items walks the
 * array and hands each entry to item, which picks the kind of value by the entry's key and fills
 * absent fields with defaults through text_of and record. No state is kept between lines, so the
 * result depends on the line and the message id alone.
 */
#include "orchestration/output/ingest/test_parser.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "threads/types.h"

namespace quorbelin::orchestration::output::ingest::testing {

namespace parsed = provider::parsed;
using parsed::Parsed;
using namespace events;

namespace {

// A null, number or object becomes an empty string, which lets callers pass Json() for an absent
// field.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A value that does not convert to T yields a default-built T, not an error, so a misspelt record
// shows up as empty fields.
template <class T>
T record(const Json& v) {
  auto r = json::from_value<T>(v);
  return r ? std::move(*r) : T{};
}

// Only the first key counts: {"text":"hi"} gives one text delta, and further keys in the same
// object are ignored.
std::optional<Parsed> item(const Json& entry, std::string_view m) {
  // An empty object has no first element, so begin() must not be dereferenced for it.
  if (!entry.is_object() || entry.empty()) return std::nullopt;
  auto first = entry.begin();
  const std::string key = first.key();
  const Json& v = first.value();
  std::string message(m);
  if (key == "text") return parsed::text_delta(m, text_of(v));
  if (key == "thinking") return parsed::thinking(m, text_of(v));
  if (key == "toolStarted") {
    // Works on a copy, as the entry is const. The status is forced to "running" whatever the entry
    // says, while a summary is filled in only where none was given.
    Json call = v;
    call["status"] = "running";
    if (!call.contains("summary")) call["summary"] = "";
    auto tool = record<threads::messages::ToolCall>(call);
    return Parsed{Parsed::Event{ToolStarted{message, tool}}};
  }
  if (key == "toolFinished")
    return parsed::tool_finished(m, text_of(v.value("id", Json())), v.value("isError", false),
                                 text_of(v.value("output", Json())));
  if (key == "fileTouched") return parsed::file_touched(m, text_of(v));
  if (key == "cutOff") return Parsed{Parsed::Event{MessageCutOff{message}}};
  if (key == "sessionId") return Parsed{Parsed::SessionId{text_of(v)}};
  if (key == "failed") return Parsed{Parsed::Failed{text_of(v)}};
  if (key == "steered") return Parsed{Parsed::Steered{}};
  if (key == "steerRejected") return Parsed{Parsed::SteerRejected{text_of(v)}};
  if (key == "turnId") return Parsed{Parsed::TurnId{text_of(v)}};
  if (key == "replyEnded") return Parsed{Parsed::ReplyEnded{}};
  if (key == "sessionLost") return Parsed{Parsed::SessionLost{}};
  if (key == "reply") return Parsed{Parsed::Reply{text_of(v)}};
  if (key == "controlAck") return Parsed{Parsed::ControlAck{text_of(v)}};
  if (key == "compacting") return Parsed{Parsed::Compacting{}};
  if (key == "compacted") return Parsed{Parsed::Compacted{text_of(v)}};
  if (key == "usage")
    return Parsed{parsed::Usage{text_of(v.value("id", Json())), v.value("input", uint64_t{0}), 0, 0,
                                v.value("output", uint64_t{0}), v.value("context", uint64_t{0}), v.value("main", true)}};
  if (key == "usageLimits") {
    Parsed::UsageLimits limits;
    for (const auto& w : v) limits.windows.push_back({text_of(w.value("label", Json())), w.value("usedPercent", 0.0), {}});
    return Parsed{limits};
  }
  // "replace" is looked for before "objective", so an entry with both replaces the goal. Any value
  // that matches none of the forms below clears it.
  if (key == "goal") {
    if (v.is_object() && v.contains("replace")) return Parsed{Parsed::Goal{parsed::ReplaceGoal{record<threads::types::Goal>(v["replace"])}}};
    if (v.is_object() && v.contains("objective")) return Parsed{Parsed::Goal{parsed::NewObjective{text_of(v["objective"]), {}}}};
    if (v == "feedback") return Parsed{Parsed::Goal{parsed::HookFeedback{}}};
    if (v == "checking") return Parsed{Parsed::Goal{parsed::ReplyEnded{}}};
    return Parsed{Parsed::Goal{parsed::GoalCleared{}}};
  }
  if (key == "task") {
    if (v.contains("started")) {
      const Json& s = v["started"];
      return Parsed{Parsed::Task{parsed::TaskStarted{record<threads::messages::BackgroundTask>(s),
                                                     text_of(s.value("taskId", Json())), true,
                                                     s.value("backgrounded", true)}}};
    }
    // Reached by every task without "started", so "ended" must be there: indexing a const Json
    // does not create a missing key.
    const Json& e = v["ended"];
    // Only "failed" ends the task as Failed; an absent status or any other word, such as
    // "stopped", counts as Done.
    auto status = e.value("status", std::string("done"));
    return Parsed{Parsed::Task{parsed::TaskEnded{text_of(e.value("taskId", Json())), std::nullopt, std::nullopt,
                                                 status == "failed" ? threads::messages::TaskStatus::Failed
                                                                    : threads::messages::TaskStatus::Done}}};
  }
  // Every approval carries the same request, {"request":"r1"}, whatever the entry holds.
  if (key == "approval")
    return Parsed{Parsed::ApprovalRequest{text_of(v.value("title", Json())), text_of(v.value("detail", Json())), {},
                                          std::nullopt, Json{{"request", "r1"}}}};
  // The id stays raw JSON, so a numeric 7 is not turned into text, and an absent one is null; the
  // last argument is always an empty object.
  if (key == "mcpCall")
    return Parsed{Parsed::McpCall{text_of(v.value("server", Json())), text_of(v.value("tool", Json())),
                                  v.value("id", Json()), Json::object()}};
  return std::nullopt;
}

}  // namespace

// The agent kind and the turn spec are ignored, so the same line parses alike for every provider.
std::vector<Parsed> parse_items(provider::types::AgentKind, const Json& line, const provider::spec::TurnSpec&,
                                std::string_view message_id) {
  std::vector<Parsed> out;
  if (!line.is_object() || !line.contains("items") || !line["items"].is_array()) return out;
  // Array order is kept, and entries with an unknown key are dropped without a trace.
  for (const auto& entry : line["items"])
    if (auto each = item(entry, message_id)) out.push_back(std::move(*each));
  return out;
}

}  // namespace quorbelin::orchestration::output::ingest::testing
