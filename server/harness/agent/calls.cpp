/*
 * Runs one tool call of the agent and turns it into the text the model reads back. `Agent::call`
 * parses the arguments, announces the call, lets the hooks refuse it, sends it down one of three
 * routes (MCP tool, exchange by name, checked built-in), then shortens and annotates the outcome.
 * Steps that need the application emit an event and block in `wait` until a reply with the same id
 * arrives. File versions recorded after successful reads and writes let a later whole-file write
 * be refused when the file has changed in between.
 */
#include "harness/agent/calls.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json_members.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "harness/tools/describe.h"
#include "harness/tools/dispatch.h"
#include "plugins/events.h"
#include "provider/turn.h"
#include "system/fs.h"
#include "threads/attachments.h"
#include "threads/messages.h"

namespace quorbelin::harness::agent {

namespace describe = tools::describe;
namespace dispatch = tools::dispatch;
using permissions::decide::Target;
using plugins::types::HookEvent;
using threads::types::AccessMode;

// ---- the pieces that stand alone ------------------------------------------------------------------

namespace calls {

// Identifies the state of a file by modification time and size, without reading it. None when
// `stat` fails, as for a missing file; callers take that as having nothing to compare or record.
std::optional<Version> version(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Version{.seconds = static_cast<int64_t>(info.st_mtim.tv_sec),
                 .nanoseconds = static_cast<uint32_t>(info.st_mtim.tv_nsec),
                 .size = static_cast<uint64_t>(info.st_size)};
}

// Blank arguments count as an empty object, so a tool without parameters can be called with no
// text at all. The error text is written for the model, which receives it as the call's output.
Result<Json> read_arguments(std::string_view raw, bool cut_off) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  size_t first = raw.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return Json::object();
  // `find_last_not_of` must succeed here because a non-blank character was found. For two spaces,
  // `{}` and a newline, first is 2 and last is 3, so 2 characters are kept.
  raw = raw.substr(first, raw.find_last_not_of(kBlank) - first + 1);
  auto value = json::parse(raw);
  if (value) return value;
  // Looked at only after parsing fails: in a reply that hit the limit, a call whose arguments
  // arrived complete still runs.
  if (cut_off)
    return fail(fmt::format(
        "Your reply reached the output limit, so these arguments were cut off ({}). Make the call again with "
        "less in it, such as a shorter file written first and the rest added with edit_file.",
        value.error()));
  return fail(fmt::format("The arguments were not valid JSON ({}); call the tool again", value.error()));
}

// Makes a file name from a call id by keeping ASCII letters and digits only, so no separator or
// dot can steer the path elsewhere: `call_a/1` becomes `calla1`.
std::string saved_name(std::string_view id) {
  std::string name;
  for (char c : id)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  // An id with no usable character gets a random name, since an empty one would leave just the
  // extension.
  if (!name.empty()) return name;
  std::string random = uuid::v4();
  std::erase(random, '-');
  return random;
}

}  // namespace calls

namespace turn {

namespace {

constexpr std::string_view kDenied =
    "The user denied this. Do not retry it; ask what they would like instead, or carry on another way.";
// Reported when input closes during a wait. Which of the two texts is used depends on whether a
// tool or the person was being waited for.
constexpr std::string_view kToolEnded = "The turn ended before the tool finished";
constexpr std::string_view kUserEnded = "The turn ended before the user answered";

// The tools the application runs as its own server's.
constexpr std::array<std::string_view, 3> kJobTools = {"job_output", "job_kill", "job_list"};
// Reads that may run ahead of their turn.
constexpr std::array<std::string_view, 4> kReads = {"read_file", "list_dir", "glob", "grep"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

ToolOutcome error(std::string_view text) { return {.error = true, .text = std::string(text)}; }
ToolOutcome success(std::string text) { return {.error = false, .text = std::move(text)}; }

// The folder the agent's long outputs of this session are saved in. None for a session id that is
// no plain name, which would lead out of the sessions folder.
std::optional<std::filesystem::path> output_folder(const Agent& agent) {
  if (!plain_session_id(agent.session_id)) return std::nullopt;
  return std::filesystem::path(agent.request.sessions_dir) / agent.session_id;
}

// Whether `path` is `folder` or lies under it, compared by whole components.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // The size test must come first: `std::equal` reads as many parts of `path` as `folder` has.
  // Comparing components keeps `/a/bc` from counting as inside `/a/b`.
  auto parts = system::fs::components(path);
  auto base = system::fs::components(folder);
  return base.size() <= parts.size() && std::equal(base.begin(), base.end(), parts.begin());
}

// A read of the agent's own saved output needs no consent: the agent wrote it. A path that climbs
// with ".." is asked for like any other, whatever it resolves to.
bool reads_own_output(const Agent& agent, std::string_view name, const Json& arguments) {
  if (name != "read_file" && name != "grep") return false;
  const std::string* path = json::text_at(arguments, "path");
  // A plain substring test, so a name such as `a..b` is caught too; the only cost is that the
  // usual consent applies.
  if (!path || path->find("..") != std::string::npos) return false;
  auto folder = output_folder(agent);
  return folder && inside(system::fs::resolve(agent.root, *path), *folder);
}

// A write that would undo a change someone made to the file since the agent last saw it.
std::optional<ToolOutcome> overwrites_change(const Agent& agent, const Json& arguments) {
  const std::string* path = json::text_at(arguments, "path");
  if (!path) return std::nullopt;
  auto resolved = system::fs::resolve(agent.root, *path);
  auto seen = agent.seen.find(resolved);
  // A file with no recorded version has nothing to compare with, so this guard lets the write go
  // on to the consent step.
  if (seen == agent.seen.end()) return std::nullopt;
  auto now = calls::version(resolved);
  // A file that is gone holds no change to undo. Any difference counts, not just a newer time, so
  // a file put back to an older state is noticed as well.
  if (!now || *now == seen->second) return std::nullopt;
  return error(fmt::format(
      "{} changed since you last read it, and writing it would undo that change. Read it again, then make "
      "your change.",
      describe::shown(resolved, agent.root)));
}

// The MCP tool of the turn called `name`, if any; it takes the call even when a built-in tool has
// the same name.
const McpTool* mcp_tool(const Agent& agent, std::string_view name) {
  for (const McpTool& tool : agent.request.mcp_tools)
    if (tool.name == name) return &tool;
  return nullptr;
}

// Turns the application's reply into an outcome. No reply is an error with the text `ended`; an
// `error` member that is missing or not a boolean counts as success.
ToolOutcome reply_outcome(const std::optional<Json>& reply, std::string_view ended) {
  if (!reply) return error(ended);
  const Json& failed = json::member(*reply, "error");
  return {.error = failed.is_boolean() && failed.get<bool>(), .text = json::text_or(*reply, "output")};
}

ToolOutcome call_mcp(Agent& agent, const request::Call& call, const McpTool& tool, const Json& arguments) {
  AccessMode mode = agent.request.mode;
  // Supervised asks for each MCP tool, FullAccess for none, and the other modes only for tools not
  // marked read-only.
  bool ask = mode == AccessMode::Supervised || (mode != AccessMode::FullAccess && !tool.read_only);
  if (!agent.approve(call.id, fmt::format("Use {} from {}", tool.tool, tool.server), json::write(arguments),
                     Target::of(permissions::types::PermissionKind::Mcp, tool.server + "/" + tool.tool), ask))
    return error(kDenied);
  // The approval and the call share one id. That works because `approve` has already consumed its
  // reply before this event goes out, so the next reply with the id belongs to the call.
  emit(Json{{"type", "api.mcp_call"},
            {"id", call.id},
            {"server", tool.server},
            {"tool", tool.tool},
            {"arguments", arguments}});
  return reply_outcome(agent.wait(call.id), kToolEnded);
}

// The tools that are exchanges with the person or go to the application without an approval step;
// none for every other name.
std::optional<ToolOutcome> call_by_name(Agent& agent, const request::Call& call, const Json& arguments,
                                        bool& plan_proposed) {
  // None is the signal to go on to `call_checked`. `update_plan` and `propose_plan` only emit an
  // event and succeed at once, without waiting for a reply.
  const std::string& name = call.name;
  if (name == "ask_user") return agent.ask(call.id, arguments);
  if (one_of(name, kJobTools)) return agent.call_own(call.id, name, arguments, kToolEnded);
  if (name == "request_secret") return agent.call_own(call.id, "request_secret", arguments, kUserEnded);
  if (name == "update_plan") {
    emit(Json{{"type", "api.todos"}, {"steps", json::member(arguments, "steps")}});
    return success(
        "The plan is shown to the user. Call update_plan again with the whole list each time a step starts or "
        "finishes.");
  }
  if (name == "propose_plan") {
    emit(Json{{"type", "api.plan"}, {"text", json::text_or(arguments, "plan")}});
    // Carried out through `CallResult`, so the caller of `Agent::call` learns that a plan now
    // awaits the user's answer.
    plan_proposed = true;
    return success("The plan was shown to the user, who will reply.");
  }
  return std::nullopt;
}

// Every other call: the changed-file guard, consent, then the tool.
ToolOutcome call_checked(Agent& agent, const request::Call& call, const Json& arguments) {
  // The changed-file guard runs before consent so that the user isn't asked about a write that
  // would be refused anyway.
  const std::string& name = call.name;
  if (name == "write_file")
    if (auto refused = overwrites_change(agent, arguments)) return *refused;
  // No consent value means the call needs no approval step. The agent's own saved output skips
  // `approve` entirely, so not even an `api.check` event is sent for it.
  auto consent = describe::approval(name, arguments, agent.request.mode, agent.root);
  if (consent && !reads_own_output(agent, name, arguments) &&
      !agent.approve(call.id, consent->title, consent->detail, consent->target, consent->ask))
    return error(kDenied);

  // The application runs the command, but only after the consent above; the job tools reach
  // `call_own` without that step.
  if (name == "bash") return agent.call_own(call.id, "bash", arguments, kToolEnded);
  if (name == "read_file")
    if (auto image = agent.read_image(arguments)) return *image;
  Result<std::string> result = [&]() -> Result<std::string> {
    // A read that ran ahead is taken by call id and erased, so its result serves once. It is
    // picked up only here, after the checks above, and stands in for running the tool.
    if (auto ahead = agent.prefetched.find(call.id); ahead != agent.prefetched.end()) {
      Result<std::string> taken = std::move(ahead->second);
      agent.prefetched.erase(ahead);
      return taken;
    }
    return dispatch::run(name, arguments, agent.root);
  }();
  if (!result) return error(result.error());
  // Recorded only after success. After the agent's own write this stores the new version, so its
  // next write isn't mistaken for undoing someone else's change.
  agent.saw(name, arguments);
  return success(std::move(*result));
}

// The note a run of identical calls earns at its 3rd, 5th and 8th call.
std::optional<std::string> repeat_note(Agent& agent, std::string_view name, const Json& arguments) {
  // Polling a job repeats the same call for good reason. Returning before `last_call` is touched
  // also means a poll between two identical calls doesn't break their run.
  if (name == "job_list" || name == "job_output") return std::nullopt;
  std::string key = fmt::format("{} {}", name, json::write(arguments));
  // The key holds the name and the whole arguments, so any difference starts a new run at 1. Calls
  // 1 and 2 pass silently, 3, 5 and 8 get the note, and nothing is added after the 8th.
  if (key != agent.last_call) {
    agent.last_call = std::move(key);
    agent.repeats = 1;
    return std::nullopt;
  }
  ++agent.repeats;
  if (agent.repeats != 3 && agent.repeats != 5 && agent.repeats != 8) return std::nullopt;
  return fmt::format(
      "(You have now made this exact call {} times in a row, and the same call gives the same result. Try a "
      "different approach, or tell the user what is in the way.)",
      agent.repeats);
}

}  // namespace

// Each return path emits `api.tool` and then `api.tool_done` with the same id, so the interface
// can close what it opened. A refusal or failure comes back as output for the model, not as an
// exception. Calls with unreadable arguments or refused by a hook don't count towards repeats.
CallResult Agent::call(const request::Call& call) {
  auto arguments = calls::read_arguments(call.arguments, cut_off);
  if (!arguments) {
    emit(Json{{"type", "api.tool"}, {"id", call.id}, {"name", call.name}, {"summary", ""}});
    emit(Json{{"type", "api.tool_done"}, {"id", call.id}, {"error", true}, {"output", arguments.error()}});
    return {.output = arguments.error(), .plan_proposed = false};
  }
  const std::string& name = call.name;
  emit(Json{{"type", "api.tool"},
            {"id", call.id},
            {"name", name},
            {"summary", describe::summary(name, *arguments, root)}});
  // Runs before routing, so a call that a hook refuses never reaches the approval step or the
  // tool.
  if (auto refusal = run_hooks(HookEvent::PreToolUse, name, *arguments, std::nullopt)) {
    emit(Json{{"type", "api.tool_done"}, {"id", call.id}, {"error", true}, {"output", *refusal}});
    return {.output = std::move(*refusal), .plan_proposed = false};
  }

  bool plan_proposed = false;
  ToolOutcome outcome;
  if (const McpTool* tool = mcp_tool(*this, name))
    outcome = call_mcp(*this, call, *tool, *arguments);
  else if (auto handled = call_by_name(*this, call, *arguments, plan_proposed))
    outcome = std::move(*handled);
  else
    outcome = call_checked(*this, call, *arguments);

  // Shortened first: the hooks then see the text the model will get, and the hook comment and
  // repeat note added below can't be cut away.
  outcome.text = fit(call.id, outcome.text);
  // This also runs for failed and denied calls. The comment is appended and leaves the error flag
  // as it was.
  if (auto comment = run_hooks(HookEvent::PostToolUse, name, *arguments, outcome.text))
    outcome.text += "\n\n" + *comment;
  if (auto note = repeat_note(*this, name, *arguments)) outcome.text += "\n\n" + *note;

  Json done{{"type", "api.tool_done"}, {"id", call.id}, {"error", outcome.error}, {"output", outcome.text}};
  // Only a successful write names its file in the event, so a path there means the file was
  // written.
  if (!outcome.error && (name == "write_file" || name == "edit_file"))
    if (const std::string* path = json::text_at(*arguments, "path"))
      done["path"] = describe::shown(system::fs::resolve(root, *path), root);
  emit(done);
  return {.output = std::move(outcome.text), .plan_proposed = plan_proposed};
}

// Decides whether a read may run before its turn. A hook that matches the name rules it out
// whatever its event, and so does any approval step, even one that would only send `api.check`.
bool Agent::reads_alone(std::string_view name, const Json& arguments) const {
  if (!one_of(name, kReads) || mcp_tool(*this, name)) return false;
  for (const AgentHook& hook : request.hooks)
    if (hook.matches(name)) return false;
  if (describe::approval(name, arguments, request.mode, root)) return false;
  // An image read waits for its turn, so that the pictures follow the results in the calls' order.
  const std::string* path = json::text_at(arguments, "path");
  return !(name == "read_file" && path && threads::attachments::image_media_type(*path));
}

// Runs the matching hooks in order and stops at the first that returns text; later ones don't run.
// For PreToolUse the caller takes that text as a refusal, for PostToolUse as a comment.
std::optional<std::string> Agent::run_hooks(HookEvent event, std::string_view name, const Json& input,
                                            const std::optional<std::string>& response) {
  Json payload{{"session_id", session_id}, {"cwd", request.root}, {"tool_name", name}, {"tool_input", input}};
  // Present only when a response is passed, which `call` does for PostToolUse alone.
  if (response) payload["tool_response"] = *response;
  for (const AgentHook& hook : request.hooks) {
    if (hook.event != event || !hook.matches(name)) continue;
    payload["hook_event_name"] = plugins::events::cli_name(event);
    if (auto refusal = plugins::agent_hooks::run_tool_hook(hook, payload, request.root)) return refusal;
  }
  return std::nullopt;
}

// `ask` only selects the event type; in both cases the call blocks until the application replies,
// and it can still say no.
bool Agent::approve(const std::string& id, const std::string& title, const std::string& detail,
                    const Target& target, bool ask) {
  emit(Json{{"type", ask ? "api.approval" : "api.check"},
            {"id", id},
            {"title", title},
            {"detail", detail},
            {"kind", json::json_name(target.kind)},
            {"resources", target.resources}});
  auto reply = wait(id);
  if (!reply) return false;
  // Consent must be a boolean true. A missing `allow`, or the string "true", counts as a denial,
  // as does input that closes before the reply.
  const Json& allow = json::member(*reply, "allow");
  return allow.is_boolean() && allow.get<bool>();
}

// Puts the questions to the person and writes the answers out as text. Ids are assigned here by
// position, q0, q1 and so on, and the answers are looked up by them.
ToolOutcome Agent::ask(const std::string& id, const Json& arguments) {
  const Json& given = json::member(arguments, "questions");
  Json questions = Json::array();
  if (given.is_array()) {
    for (const Json& entry : given) {
      const Json& multi = json::member(entry, "multi_select");
      questions.push_back({{"id", fmt::format("q{}", questions.size())},
                           {"header", json::text_or(entry, "header")},
                           {"question", json::text_or(entry, "question")},
                           {"options", json::member(entry, "options")},
                           {"multiSelect", multi.is_boolean() && multi.get<bool>()}});
    }
  }
  // Also reached when `questions` is missing or not an array; nothing has been emitted yet, so no
  // dialog is left open.
  if (questions.empty()) return error("Give at least one question");
  emit(Json{{"type", "api.question"}, {"id", id}, {"questions", questions}});
  auto reply = wait(id);
  if (!reply) return error(kUserEnded);
  const Json& allow = json::member(*reply, "allow");
  if (!(allow.is_boolean() && allow.get<bool>()))
    return error("The user dismissed the questions. Carry on with your best judgment.");
  const Json& answers = json::member(*reply, "answers");
  std::string text = "The user answered:";
  // Walks the questions rather than the answers, so the order is kept and skipped ones still
  // appear. Labels Red and Blue for "Which?" give the line `Which?: Red, Blue`.
  for (const Json& question : questions) {
    std::string chosen;
    const Json& answer = json::member(answers, question["id"].get<std::string>());
    if (answer.is_array())
      for (const Json& label : answer)
        if (label.is_string()) chosen += (chosen.empty() ? "" : ", ") + label.get<std::string>();
    text += fmt::format("\n{}: {}", question["question"].get<std::string>(), chosen.empty() ? "(no answer)" : chosen);
  }
  return success(std::move(text));
}

// Uses the same event and reply as an MCP call, with the application's own server name. It asks
// for no consent itself; a caller that needs it must get it first.
ToolOutcome Agent::call_own(const std::string& id, std::string_view tool, const Json& arguments,
                            std::string_view ended) {
  emit(Json{{"type", "api.mcp_call"},
            {"id", id},
            {"server", calls::kOwnServer},
            {"tool", tool},
            {"arguments", arguments}});
  return reply_outcome(wait(id), ended);
}

// Reads input until the reply to `id` comes. Messages that aren't replies go to `take_in`, so they
// aren't lost while a tool runs. Replies to other ids are dropped, so only one call can be waited
// for at a time.
std::optional<Json> Agent::wait(const std::string& id) {
  while (!input_closed) {
    auto value = input.recv();
    if (!value) {
      // Stays set, so later waits return none at once instead of reading a closed input.
      input_closed = true;
      break;
    }
    const std::string* type = json::text_at(*value, "type");
    if (type && *type == "reply") {
      const std::string* to = json::text_at(*value, "id");
      if (to && *to == id) return std::move(*value);
    } else {
      take_in(std::move(*value));
    }
  }
  return std::nullopt;
}

// Remembers the file's present version under its resolved path, the same key `overwrites_change`
// looks up. Only tools that show or set a file's content count, so a `grep` hit doesn't.
void Agent::saw(std::string_view name, const Json& arguments) {
  if (name != "read_file" && name != "edit_file" && name != "write_file") return;
  const std::string* path = json::text_at(arguments, "path");
  if (!path) return;
  auto resolved = system::fs::resolve(root, *path);
  if (auto now = calls::version(resolved)) seen[resolved] = *now;
}

// None means the path isn't an image and the caller goes on with the ordinary read. Once the path
// is recognised as an image, a failure to load is an error and not a reason to read it as text.
std::optional<ToolOutcome> Agent::read_image(const Json& arguments) {
  const std::string* path = json::text_at(arguments, "path");
  if (!path) return std::nullopt;
  std::string resolved = system::fs::resolve(root, *path).string();
  if (!utf8::is_valid(resolved) || !threads::attachments::image_media_type(resolved)) return std::nullopt;
  auto attachment = threads::messages::Attachment::from_path(resolved);
  if (!attachment) return error(attachment.error());
  auto images = provider::turn::load_images(std::span(&*attachment, 1));
  if (!images) return error(images.error());
  if (images->empty()) return error("Not an image");
  // The picture is kept aside here while the tool result only announces it.
  opened_images.push_back(ImageIn{.data = std::move(images->front().data),
                                  .media_type = std::move(images->front().media_type)});
  return success(resolved + " is an image; it follows the tool results.");
}

// Output up to and including the limit, counted in bytes, is returned whole. Longer text is saved
// in the session's output folder, which `reads_own_output` lets the agent read without consent,
// and then capped.
std::string Agent::fit(const std::string& id, const std::string& text) const {
  if (text.size() <= calls::kWholeOutputMax) return text;
  std::optional<std::filesystem::path> saved;
  if (auto folder = output_folder(*this)) {
    auto file = *folder / (calls::saved_name(id) + ".txt");
    // Set only after the write succeeds, so `cap` is never handed the path of a file that wasn't
    // saved.
    if (system::fs::write_private(file, text)) saved = file;
  }
  return dispatch::cap(text, saved);
}

}  // namespace turn
}  // namespace quorbelin::harness::agent
