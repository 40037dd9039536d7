/*
 * Turns a control request line into one item for the application: an approval request, or an error
 * reply when the subtype is not "can_use_tool". claude_control_request picks the title, then
 * either reads the questions or works out the detail and the permission target. claude_target does
 * not depend on the rest of the request, just on the tool name, its input and the project root, so
 * it can classify a call by itself. The request id and the input travel along in the reply
 * context, for the answer that comes later.
 */
#include "provider/claude/parse/requests.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "provider/members.h"

namespace quorbelin::provider::claude::parse::requests {

namespace {

using permissions::decide::Target;
using permissions::types::PermissionKind;
using members::member;
using members::text_at;
using members::text_or;
using parsed::Parsed;

// The known tools get fixed titles; any other is named by the request's "display_name" or, failing
// that, by its tool name, as in "Use Read".
std::string title_of(std::string_view tool, const Json& request) {
  if (tool == "AskUserQuestion") return "Question";
  if (tool == "Bash") return "Run command";
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") return "Edit file";
  if (const std::string* shown = text_at(request, "display_name")) return "Use " + *shown;
  return "Use " + std::string(tool);
}

// "file_path" wins over "notebook_path". A key whose value is not a string is passed over like a
// missing one.
std::optional<std::string> file_path(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  for (const char* key : {"file_path", "notebook_path"})
    if (auto it = input.find(key); it != input.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

// An empty result and a target with an empty value differ: an edit without a path is still
// returned as an Edit, while a Read without a path gives no target.
std::optional<Target> claude_target(std::string_view tool, const Json& input, std::string_view root) {
  if (tool == "Bash") return Target::of(PermissionKind::Command, text_or(input, "command"));
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
    auto path = file_path(input);
    return path ? Target::of(PermissionKind::Edit, *path) : Target{PermissionKind::Edit, {}};
  }
  if (tool == "Read") {
    auto path = file_path(input);
    if (!path) return std::nullopt;
    // Reading is judged by folder: "/a/b.txt" gives "/a".
    std::filesystem::path p(*path);
    // The root folder has no parent and stands for itself; a bare file name's parent is empty.
    std::string folder = p == p.root_path() ? p.native() : p.parent_path().native();
    return Target::of(PermissionKind::Folder, utf8::make_valid(folder));
  }
  // A search without a "path" string counts as touching the project root.
  if (tool == "LS" || tool == "Glob" || tool == "Grep") {
    if (input.is_object())
      if (auto it = input.find("path"); it != input.end() && it->is_string())
        return Target::of(PermissionKind::Folder, it->get<std::string>());
    return Target::of(PermissionKind::Folder, root);
  }
  if (tool == "WebFetch") return Target::of(PermissionKind::Web, text_or(input, "url"));
  if (tool.starts_with("mcp__")) {
    // The first "__" after the prefix ends the server's part: "mcp__files__read" gives
    // "files/read", and "mcp__a__b__c" gives "a/b__c". Without a second separator there is no
    // target.
    std::string_view rest = tool.substr(5);
    size_t sep = rest.find("__");
    if (sep == std::string_view::npos) return std::nullopt;
    return Target::of(PermissionKind::Mcp,
                      std::string(rest.substr(0, sep)) + "/" + std::string(rest.substr(sep + 2)));
  }
  return std::nullopt;
}

namespace {
// What a permission request asks about: the tool row's summary, except that a command, a file path
// or a URL stays whole (a path inside the project named from its folder). A person shown only the
// start of a long command could allow the part they never saw.
std::string asked_detail(const Json& input, std::string_view root) {
  std::string summary = parsed::summarize(input, root);
  // The first of these keys with non-empty text settles the result, and later keys are not tried.
  // A "notebook_path" is not among them, so it appears as the summary has it.
  for (const char* key : {"command", "file_path", "url"}) {
    const std::string* text = input.is_object() ? members::text_at(input, key) : nullptr;
    if (!text || text->empty()) continue;
    std::string whole = std::string_view(key) == "file_path" ? parsed::relative(root, *text) : *text;
    // Only when it is the text the summary shortened: the summary's own choice of key holds.
    return parsed::one_line(whole) == summary ? whole : summary;
  }
  return summary;
}
}  // namespace

Parsed claude_control_request(const Json& line, std::string_view root) {
  const Json& request = member(line, "request");
  const Json& request_id = member(line, "request_id");
  const std::string* subtype = text_at(request, "subtype");
  // A request without a subtype takes this road too. The reply repeats the request's own id, which
  // ties it to the waiting request.
  if (!subtype || *subtype != "can_use_tool") {
    // Never left unanswered: the agent would wait for an answer that does not come.
    Json reply{{"response", {{"error", "Not supported by Quorbelin"}, {"request_id", request_id}, {"subtype", "error"}}},
               {"type", "control_response"}};
    return {Parsed::Reply{members::write_sorted(reply)}};
  }
  std::string tool = text_or(request, "tool_name", "a tool");
  const Json& input = member(request, "input");
  Parsed::ApprovalRequest out;
  // Taken before the branches below, so that questions and permissions alike can be answered from
  // it.
  out.reply_context = Json{{"request_id", request_id}, {"input", input}};
  out.title = title_of(tool, request);
  // A question is something to answer, not a call to judge, so it leaves before a target is set;
  // its detail is the first question's text, or stays empty when there is none.
  if (tool == "AskUserQuestion") {
    out.questions = claude_questions(input);
    if (!out.questions.empty()) out.detail = out.questions.front().question;
    return {std::move(out)};
  }
  out.detail = asked_detail(input, root);
  // The description stands in just when the input has nothing to show.
  if (out.detail.empty()) out.detail = parsed::one_line(text_or(request, "description"));
  out.target = claude_target(tool, input, root);
  return {std::move(out)};
}

// Malformed parts are dropped one by one: a question without text or an option without a label is
// left out and its neighbours stay. Anything but an array gives an empty list.
std::vector<threads::messages::Question> claude_questions(const Json& input) {
  std::vector<threads::messages::Question> out;
  const Json& questions = member(input, "questions");
  if (!questions.is_array()) return out;
  for (const Json& q : questions) {
    const std::string* text = text_at(q, "question");
    if (!text) continue;
    threads::messages::Question question;
    question.id = *text;
    question.question = *text;
    question.header = text_or(q, "header");
    if (const Json& options = member(q, "options"); options.is_array())
      for (const Json& option : options)
        if (const std::string* label = text_at(option, "label"))
          question.options.push_back({*label, text_or(option, "description")});
    const Json& multi = member(q, "multiSelect");
    // Anything but a JSON true means a single choice.
    question.multi_select = multi.is_boolean() && multi.get<bool>();
    out.push_back(std::move(question));
  }
  return out;
}

}  // namespace quorbelin::provider::claude::parse::requests
