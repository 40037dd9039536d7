/*
 * Describes the small `AgentEvent` variant to the JSON layer and wraps an event in its envelope.
 * Each `RecordInfo` pairs JSON keys with struct members, and `UnionInfo` supplies the tag that
 * names the variant. The envelope function uses none of these tables: it takes an event that is
 * already JSON, so a typed event has to be turned into JSON before it is put in an envelope.
 */
#include "orchestration/output/events.h"

#include "base/record.h"

namespace quorbelin::json {
using namespace orchestration::output;

template <>
struct RecordInfo<TextDelta> {
  static constexpr std::string_view name = "TextDelta";
  static constexpr auto fields =
      std::make_tuple(required("messageId", &TextDelta::message_id), required("text", &TextDelta::text));
};

// The two times are left out when unset, so a streamed piece carries just `messageId` and `text`
// after its type.
template <>
struct RecordInfo<Thinking> {
  static constexpr std::string_view name = "Thinking";
  static constexpr auto fields =
      std::make_tuple(required("messageId", &Thinking::message_id), required("text", &Thinking::text),
                      skip_none("startedAt", &Thinking::started_at), skip_none("endedAt", &Thinking::ended_at));
};

template <>
struct RecordInfo<ToolStarted> {
  static constexpr std::string_view name = "ToolStarted";
  static constexpr auto fields =
      std::make_tuple(required("messageId", &ToolStarted::message_id), required("tool", &ToolStarted::tool));
};

template <>
struct RecordInfo<ToolFinished> {
  static constexpr std::string_view name = "ToolFinished";
  static constexpr auto fields = std::make_tuple(
      required("messageId", &ToolFinished::message_id), required("toolId", &ToolFinished::tool_id),
      required("isError", &ToolFinished::is_error), skip_none("output", &ToolFinished::output));
};

template <>
struct RecordInfo<FileTouched> {
  static constexpr std::string_view name = "FileTouched";
  static constexpr auto fields =
      std::make_tuple(required("messageId", &FileTouched::message_id), required("path", &FileTouched::path));
};

// Tags stand in the order of the variant's alternatives: index 3 is `ToolFinished` and
// "toolFinished". A new alternative needs its tag at the same position.
template <>
struct UnionInfo<AgentEvent> {
  static constexpr std::string_view name = "AgentEvent";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 5> tags{"textDelta", "thinking", "toolStarted", "toolFinished",
                                                        "fileTouched"};
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::orchestration::output::AgentEvent);

namespace quorbelin::orchestration::output {

Json to_json(const AgentEventEnvelope& envelope) {
  Json out = Json::object();
  out["threadId"] = envelope.thread_id;
  out["event"] = envelope.event;
  return out;
}

}  // namespace quorbelin::orchestration::output
