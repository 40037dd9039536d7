/*
 * Speaks for the application with the OpenCode bridge, writing the lines sent to it and parsing
 * the event lines that come back. bridge_request makes the first line of a turn, and steer_line
 * and answer_line make later ones. parse_serve picks by an event's "type" and returns the parsed
 * items. Questions make a round trip: an approval item carries a small JSON request with its kind,
 * its id and the question keys, and approval_reply needs that same object back to build the
 * answer. Nothing else is remembered between events.
 */
#include "provider/opencode/serve.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "provider/opencode/config.h"
#include "provider/opencode/members.h"
#include "provider/opencode/protocol.h"
#include "provider/opencode/run.h"
#include "provider/turn.h"

namespace quorbelin::provider::opencode::serve {

using parsed::Parsed;
using permissions::decide::Target;
using permissions::types::PermissionKind;
using threads::messages::AttachmentKind;
using threads::messages::Question;
using threads::messages::QuestionOption;
using threads::types::AccessMode;

using members::member;
using members::text_at;

namespace {

// A missing or wrongly typed list gives no options, and the question is still asked.
std::vector<QuestionOption> options_of(const Json& element) {
  std::vector<QuestionOption> options;
  const Json& list = member(element, "options");
  if (!list.is_array()) return options;
  for (const Json& option : list) options.push_back({json::text_or(option, "label"), json::text_or(option, "description")});
  return options;
}

// The detail is copied from the first question before the list is moved into the item; the other
// order would read a list already emptied. No permission target is set, as these are questions and
// not requests for access.
Parsed approval(std::string title, std::vector<Question> questions, Json request) {
  std::string detail = questions.empty() ? std::string() : questions.front().question;
  return {Parsed::ApprovalRequest{std::move(title), std::move(detail), std::move(questions), std::nullopt,
                                  std::move(request)}};
}

// Without an id no reply could name the request, so nothing is shown. The id goes into the item's
// request object, where approval_reply finds it.
std::vector<Parsed> permission_asked(const Json& data) {
  const std::string* id = text_at(data, "id");
  if (!id) return {};
  const std::string* action = text_at(data, "action");
  std::string name = action ? *action : "act";
  std::vector<std::string> resources;
  if (const Json& list = member(data, "resources"); list.is_array())
    for (const Json& r : list)
      if (r.is_string()) resources.push_back(r.get<std::string>());
  // The resources "a.txt" and "b.txt" are shown as "a.txt, b.txt", while the target below gets
  // them as separate entries.
  std::string joined;
  for (const auto& r : resources) joined += (joined.empty() ? "" : ", ") + r;
  // Every path or pattern asked about, whole.
  return {Parsed{Parsed::ApprovalRequest{permission_title(name), std::move(joined), {},
                                         permission_target(name, resources),
                                         Json{{"kind", "permission"}, {"requestID", *id}}}}};
}

// These questions are given ids by position, "q0", "q1" and so on. The same ids are stored in
// order in the request object, so that approval_reply can look up the answers and send them back
// in the order asked.
std::vector<Parsed> question_asked(const Json& data) {
  const std::string* id = text_at(data, "id");
  if (!id) return {};
  std::vector<Question> questions;
  Json ids = Json::array();
  if (const Json& list = member(data, "questions"); list.is_array())
    for (const Json& element : list) {
      // The size is read before the question is added, so the first one is "q0".
      std::string qid = fmt::format("q{}", questions.size());
      // Only the JSON value true allows several choices; a missing member or the text "true" does
      // not.
      const Json& multiple = member(element, "multiple");
      questions.push_back({qid, json::text_or(element, "header"), json::text_or(element, "question"),
                           options_of(element), multiple.is_boolean() && multiple.get<bool>()});
      ids.push_back(qid);
    }
  return {approval("Question", std::move(questions),
                   Json{{"kind", "question"}, {"questions", std::move(ids)}, {"requestID", *id}})};
}

// Unlike question_asked, this uses the form's own field keys as question ids. Each key is stored
// with its type, because the reply must know which fields take a list.
std::vector<Parsed> form_created(const Json& data) {
  const Json& form = member(data, "form");
  const std::string* id = text_at(form, "id");
  if (!id) return {};
  std::vector<Question> questions;
  Json fields = Json::array();
  if (const Json& list = member(form, "fields"); list.is_array())
    for (const Json& field : list) {
      const std::string* key = text_at(field, "key");
      const Json& hidden = member(field, "hidden");
      // A hidden field, or one without a key, is neither shown nor stored, so the reply does not
      // mention it.
      if (!key || (hidden.is_boolean() && hidden.get<bool>())) continue;
      const std::string* description = text_at(field, "description");
      const Json& type = member(field, "type");
      questions.push_back({*key, json::text_or(field, "title"),
                           description ? *description : json::text_or(field, "title"), options_of(field),
                           type.is_string() && type == "multiselect"});
      // The type is kept as it came and may be null when the field has none, so approval_reply
      // checks that it is a string.
      fields.push_back(Json{{"key", *key}, {"type", type}});
    }
  return {approval("Question", std::move(questions),
                   Json{{"fields", std::move(fields)}, {"kind", "form"}, {"requestID", *id}})};
}

// Both the id and the name are needed here. The id is what links this item to the one tool_ended
// makes later.
std::vector<Parsed> tool_called(const Json& data, const spec::TurnSpec& spec, std::string_view message_id) {
  const std::string* id = text_at(data, "id");
  const std::string* name = text_at(data, "name");
  if (!id || !name) return {};
  return {parsed::tool_started(message_id, {.id = *id,
                                            .name = run::tool_name(*name),
                                            .summary = parsed::one_line(tool_summary(member(data, "input"), spec.root)),
                                            .subagent = std::nullopt,
                                            .parent = std::nullopt})};
}

// Only the id is needed to finish a call. The name and input are read from the ending event
// itself, not remembered from the call, so without them the touched file and the plan are left
// out.
std::vector<Parsed> tool_ended(const Json& data, bool failed, const spec::TurnSpec& spec, std::string_view message_id) {
  const std::string* id = text_at(data, "id");
  if (!id) return {};
  std::string output;
  if (failed) {
    const Json& error = member(data, "error");
    // The error may be an object with a "message" or a plain string; in other shapes the output
    // stays empty.
    if (const std::string* message = text_at(error, "message")) output = *message;
    else if (error.is_string()) output = error.get<std::string>();
  } else if (const Json& content = member(data, "content"); content.is_array() && !content.empty()) {
    // Only the first content element is shown.
    output = json::text_or(content.front(), "text");
  }
  std::vector<Parsed> items{parsed::tool_finished(message_id, *id, failed, output)};
  if (failed) return items;
  const std::string* name = text_at(data, "name");
  const Json& input = member(data, "input");
  if (name && (*name == "edit" || *name == "write" || *name == "patch"))
    if (auto path = input_path(input)) items.push_back(parsed::file_touched(message_id, parsed::relative(spec.root, *path)));
  if (name)
    if (auto plan = run::todo_plan(*name, input, message_id)) items.push_back(std::move(*plan));
  return items;
}


}  // namespace

// ---- lines to the bridge --------------------------------------------------------------------------

std::vector<std::string> image_paths(std::span<const Attachment> attachments) {
  std::vector<std::string> paths;
  for (const auto& a : attachments)
    if (a.kind == AttachmentKind::Image) paths.push_back(a.path);
  return paths;
}

// Builds the session's rules, from the broad to the particular, for a reader in which a later
// matching rule overrides an earlier one. Auto and FullAccess give the same list. With plan mode
// it has eight rules: allow everything, five that ask, "doom_loop" allowed, and "edit" denied.
// Moving the first rule to the end would undo the others.
Json serve_permissions(AccessMode mode, bool plan_mode) {
  auto rule = [](std::string_view action, std::string_view effect) {
    return Json{{"action", action}, {"effect", effect}, {"resource", "*"}};
  };
  Json rules = Json::array();
  if (mode == AccessMode::Auto || mode == AccessMode::FullAccess) rules.push_back(rule("*", "allow"));
  // The pattern "*_*" covers names with an underscore, such as "github_issue". It also matches
  // "doom_loop", which is why the rule allowing that one comes after this loop.
  for (const char* action : {"edit", "shell", "external_directory", "webfetch", "*_*"}) rules.push_back(rule(action, "ask"));
  rules.push_back(rule("doom_loop", "allow"));
  // Last, so that it overrides the "edit" rule that asks.
  if (plan_mode) rules.push_back(rule("edit", "deny"));
  return rules;
}

// Splits "/review src/a.cpp" into "review" and "src/a.cpp". A prompt such as "/usr/bin/x is
// broken" stays a prompt, because its first word holds another "/".
std::optional<std::pair<std::string, std::string>> slash_command(std::string_view text,
                                                                 std::span<const Attachment> attachments) {
  // A command carries only a name and a text, so a prompt with attachments is sent as a plain one.
  if (!attachments.empty()) return std::nullopt;
  std::string_view trimmed = unicode::trim(text);
  if (!trimmed.starts_with('/') || trimmed == "/") return std::nullopt;
  std::string_view rest = trimmed.substr(1);
  // Moves over whole characters until white space begins, which is when skip_space gets past the
  // current position. The step is at least one byte, so the loop ends even if a sequence length of
  // 0 is returned.
  size_t end = 0;
  while (end < rest.size() && unicode::skip_space(rest, end) == end) end += std::max<size_t>(utf8::sequence_length(rest, end), 1);
  std::string_view name = rest.substr(0, end);
  // The name is empty when white space follows the slash, as in "/ review".
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view argument = unicode::trim_start(rest.substr(end));
  return std::pair{std::string(name), std::string(argument)};
}

// A path may hold bytes that are not UTF-8, which JSON text cannot carry, so it is made valid
// first. When no program is found, the path is empty.
std::string bridge_request(const spec::TurnSpec& spec) {
  auto bin = config::opencode_bin();
  return bridge_request(spec, bin ? utf8::make_valid(bin->native()) : std::string());
}

std::string bridge_request(const spec::TurnSpec& spec, std::string_view bin) {
  bridge::Request request;
  request.agent = spec.plan_mode ? "plan" : "build";
  request.bin = std::string(bin);
  // The command is set beside the text and does not replace it: "text" is a required key of the
  // request and is filled in below either way.
  if (auto command = slash_command(spec.prompt, spec.attachments))
    request.command = bridge::SlashCommand{std::move(command->first), std::move(command->second)};
  request.compact_window = spec.compaction_window;
  if (spec.effort) request.effort = std::string(*spec.effort);
  request.files = image_paths(spec.attachments);
  if (spec.model) request.model = std::string(*spec.model);
  request.permissions = serve_permissions(spec.access_mode, spec.plan_mode);
  request.root = std::string(spec.root);
  // Left unset for a new thread, which makes the bridge start a new session.
  if (spec.session) request.session_id = std::string(*spec.session);
  if (spec.instructions) request.system_prompt = std::string(*spec.instructions);
  request.text = turn::prompt_text(spec.prompt, spec.attachments);
  return bridge::write_request(request);
}

// The text goes out as given, without the attachment list that bridge_request adds through
// prompt_text; of the attachments only the image paths are sent.
std::string steer_line(std::string_view text, std::span<const Attachment> attachments) {
  Json files = Json::array();
  for (auto& path : image_paths(attachments)) files.push_back(std::move(path));
  return members::write_sorted(Json{{"type", "steer"}, {"text", text}, {"files", std::move(files)}});
}

// Turns the person's decision into the line the bridge expects, going by the "kind" stored when
// the request was made. The keys used here must match those written by permission_asked,
// question_asked and form_created. Any kind other than "question" and "form" is answered as a
// permission.
std::string approval_reply(const Json& request, bool allowed, const Answers& answers) {
  const std::string* kind_text = text_at(request, "kind");
  std::string_view kind = kind_text ? std::string_view(*kind_text) : std::string_view();
  const Json& id = member(request, "requestID");
  Json line;
  if (kind == "question") {
    if (!allowed) {
      line = Json{{"type", "question_reject"}, {"requestID", id}};
    } else {
      Json lists = Json::array();
      if (const Json& ids = member(request, "questions"); ids.is_array())
        for (const Json& q : ids) {
          if (!q.is_string()) continue;
          auto found = answers.find(q.get<std::string>());
          // An unanswered question still gets an empty list, because the answers are matched by
          // position: with only "q1" answered "Yes", the line holds [[],["Yes"]].
          lists.push_back(found == answers.end() ? Json::array() : Json(found->second));
        }
      line = Json{{"type", "question"}, {"requestID", id}, {"answers", std::move(lists)}};
    }
  } else if (kind == "form") {
    if (!allowed) {
      line = Json{{"type", "form_cancel"}, {"requestID", id}};
    } else {
      // Starts as an object, so that a form with no answers sends {} and not null.
      Json answer = Json::object();
      if (const Json& fields = member(request, "fields"); fields.is_array())
        for (const Json& field : fields) {
          const std::string* key = text_at(field, "key");
          if (!key) continue;
          auto found = answers.find(*key);
          // Form answers are matched by key, so an unanswered field can simply be left out.
          if (found == answers.end() || found->second.empty()) continue;
          // A "multiselect" field keeps its list. For other fields the chosen texts are joined, so
          // "a" and "b" become the one string "a, b".
          if (const Json& type = member(field, "type"); type.is_string() && type == "multiselect")
            answer[*key] = found->second;
          else
            answer[*key] = fmt::format("{}", fmt::join(found->second, ", "));
        }
      line = Json{{"type", "form"}, {"requestID", id}, {"answer", std::move(answer)}};
    }
  } else {
    line = Json{{"type", "permission"}, {"requestID", id}, {"decision", allowed ? "once" : "reject"}};
  }
  return members::write_sorted(line);
}

// Below major version 2 there is no bridge to read an answer, so there is no line to send.
std::optional<std::string> answer_line(uint32_t major, const Json& request, bool allowed, const Answers& answers) {
  if (major < 2) return std::nullopt;
  return approval_reply(request, allowed, answers);
}

// ---- lines from the bridge ------------------------------------------------------------------------

std::string message_of(const Json& event) {
  // Looks first at the event itself, then at the error inside its "data", as an object with a
  // message, one with a nested message, or a plain string. The order lets one function serve the
  // bridge's own events and those of the session.
  if (const std::string* message = text_at(event, "message")) return *message;
  const Json& error = member(member(event, "data"), "error");
  if (const std::string* message = text_at(error, "message")) return *message;
  if (const std::string* message = text_at(member(error, "data"), "message")) return *message;
  if (error.is_string()) return error.get<std::string>();
  return "OpenCode reported an error";
}

// Accepts both spellings of the key; "path" wins if both are present.
std::optional<std::string> input_path(const Json& input) {
  if (const std::string* path = text_at(input, "path")) return *path;
  if (const std::string* path = text_at(input, "filePath")) return *path;
  return std::nullopt;
}

std::string tool_summary(const Json& input, std::string_view root) {
  if (auto path = input_path(input)) return parsed::relative(root, *path);
  return parsed::summarize(input, root);
}

// An action not listed here, such as an outside tool's, is shown under its own name.
std::string permission_title(std::string_view name) {
  if (name == "edit") return "Edit files";
  if (name == "bash" || name == "shell") return "Run a command";
  if (name == "webfetch" || name == "websearch") return "Use the web";
  if (name == "external_directory") return "Work outside the folder";
  return std::string(name);
}

// The exact names must be tested before the underscore: "external_directory" and "doom_loop"
// contain one too and would otherwise count as Mcp. For Mcp the target is the action's name, for
// the others the resources. An action that ends with no target can still be asked about, as the
// item is made either way.
std::optional<Target> permission_target(std::string_view name, const std::vector<std::string>& resources) {
  if (name == "edit") return Target::of_list(PermissionKind::Edit, resources);
  if (name == "bash" || name == "shell") return Target::of_list(PermissionKind::Command, resources);
  if (name == "external_directory") return Target::of_list(PermissionKind::Folder, resources);
  if (name == "webfetch") return Target::of_list(PermissionKind::Web, resources);
  if (name == "doom_loop") return std::nullopt;
  if (name.find('_') != std::string_view::npos) return Target::of(PermissionKind::Mcp, name);
  return std::nullopt;
}

// Handles one element of the command list. A blank name drops the command, and a blank description
// counts as none.
std::optional<types::ProviderSlashCommand> slash_commands(const Json& element) {
  const std::string* name = text_at(element, "name");
  if (!name) return std::nullopt;
  std::string_view trimmed = unicode::trim(*name);
  if (trimmed.empty()) return std::nullopt;
  types::ProviderSlashCommand command{std::string(trimmed), std::nullopt};
  if (const std::string* description = text_at(element, "description"))
    if (std::string_view d = unicode::trim(*description); !d.empty()) command.description = std::string(d);
  return command;
}

// Some members lie on the event itself and others in its "data", so the helpers are given
// whichever of the two they read. Unknown types give no items.
std::vector<Parsed> parse_serve(const Json& event, const spec::TurnSpec& spec, std::string_view message_id) {
  const std::string* type_text = text_at(event, "type");
  if (!type_text) return {};
  std::string_view type = *type_text;
  const Json& data = member(event, "data");

  if (type == "bridge.error" || type == "session.execution.failed") return {Parsed{Parsed::Failed{message_of(event)}}};
  if (type == "bridge.commands") {
    std::vector<types::ProviderSlashCommand> commands;
    // Elements without a usable name are skipped one by one. If the list is missing, the item is
    // still sent, with no commands.
    if (const Json& list = member(event, "commands"); list.is_array())
      for (const Json& element : list)
        if (auto command = slash_commands(element)) commands.push_back(std::move(*command));
    return {Parsed{Parsed::SlashCommands{std::move(commands)}}};
  }
  if (type == "bridge.session") {
    const std::string* id = text_at(event, "sessionID");
    if (!id) id = text_at(data, "sessionID");
    // An empty id would name no session: keeping it would break every later turn of the thread.
    if (!id || id->empty()) return {};
    return {Parsed{Parsed::SessionId{*id}}};
  }
  if (type == "bridge.session_lost") return {Parsed{Parsed::SessionLost{}}};
  if (type == "bridge.steered") return {Parsed{Parsed::Steered{}}};
  if (type == "bridge.steer_rejected") return {Parsed{Parsed::SteerRejected{message_of(event)}}};
  if (type == "session.text.delta" || type == "session.reasoning.delta") {
    const std::string* delta = text_at(data, "delta");
    // An empty delta adds nothing to the message and gives no item.
    if (!delta || delta->empty()) return {};
    return {type == "session.text.delta" ? parsed::text_delta(message_id, *delta) : parsed::thinking(message_id, *delta)};
  }
  if (type == "session.step.ended") {
    // The event's own id serves as the request id of the usage, so without it nothing is counted.
    if (!text_at(event, "id")) return {};
    return {Parsed{members::usage_of(*text_at(event, "id"), member(data, "tokens"))}};
  }
  if (type == "session.tool.called") return tool_called(data, spec, message_id);
  if (type == "session.tool.success") return tool_ended(data, false, spec, message_id);
  if (type == "session.tool.failed") return tool_ended(data, true, spec, message_id);
  if (type == "session.compaction.started") return {Parsed{Parsed::Compacting{}}};
  // Both names of the event are read alike, as are the two names of the question event below.
  if (type == "permission.asked" || type == "permission.v2.asked") return permission_asked(data);
  if (type == "question.asked" || type == "question.v2.asked") return question_asked(data);
  if (type == "form.created") return form_created(data);
  return {};
}

}  // namespace quorbelin::provider::opencode::serve
