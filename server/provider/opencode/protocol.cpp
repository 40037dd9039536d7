/*
 * Turns the bridge's request line into a Request and back, and sorts the input lines that follow
 * it by their "type". The two RecordInfo tables name the JSON key of each member, and the shared
 * record code works from them, so write_request and read_request hold no key names. input_kind
 * needs no table, since it looks at a line that is already parsed.
 */
#include "provider/opencode/protocol.h"

#include "base/record.h"
#include "provider/opencode/members.h"

namespace quorbelin::json {

template <>
struct RecordInfo<provider::opencode::bridge::SlashCommand> {
  using T = provider::opencode::bridge::SlashCommand;
  static constexpr std::string_view name = "SlashCommand";
  static constexpr auto fields = std::make_tuple(required("name", &T::name), required("text", &T::text));
};

// Declared in the byte order of the keys, which is the order they are written in.
template <>
struct RecordInfo<provider::opencode::bridge::Request> {
  using T = provider::opencode::bridge::Request;
  static constexpr std::string_view name = "Request";
  // A new member goes where its key falls in byte order: "command" stands before "compactWindow"
  // because "m" sorts before "p".
  static constexpr auto fields = std::make_tuple(
      required("agent", &T::agent), required("bin", &T::bin), field("command", &T::command),
      field("compactWindow", &T::compact_window), field("effort", &T::effort), required("files", &T::files),
      field("model", &T::model), required("permissions", &T::permissions), required("root", &T::root),
      field("sessionId", &T::session_id), field("systemPrompt", &T::system_prompt), required("text", &T::text));
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::provider::opencode::bridge::SlashCommand);
QUORBELIN_RECORD_DEF(quorbelin::provider::opencode::bridge::Request);

namespace quorbelin::provider::opencode::bridge {

std::string write_request(const Request& request) {
  Request copy = request;
  // The table orders only the request's own keys. The rules are free JSON, so the keys inside them
  // are sorted separately, on a copy because the request is const.
  copy.permissions = json::sorted(request.permissions);
  return json::to_text(copy);
}

Result<Request> read_request(std::string_view line) { return json::from_text<Request>(line); }

std::optional<InputKind> input_kind(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  auto type = line.find("type");
  if (type == line.end() || !type->is_string()) return std::nullopt;
  // The pointer is not null, since is_string was checked above, and reading through it copies no
  // string.
  const auto& t = *type->get_ptr<const std::string*>();
  if (t == "steer") return InputKind::Steer;
  if (t == "permission") return InputKind::Permission;
  if (t == "question") return InputKind::Question;
  if (t == "question_reject") return InputKind::QuestionReject;
  if (t == "form") return InputKind::Form;
  if (t == "form_cancel") return InputKind::FormCancel;
  if (t == "interrupt") return InputKind::Interrupt;
  return std::nullopt;
}

}  // namespace quorbelin::provider::opencode::bridge
