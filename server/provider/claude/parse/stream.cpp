/*
 * Translates one JSON line of the agent's output into parsed items, in the order in which they
 * should be handled. parse looks at the line's type, gathers the parts the handlers share into a
 * Line and calls the handler for that type, which appends to a common output vector. A
 * "parent_tool_use_id" marks a subagent's line, and several handlers drop or limit such lines so
 * that the main reply is not disturbed. No state is kept from line to line: links between lines
 * are carried by ids in the items.
 */
#include "provider/claude/parse/stream.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "provider/claude/parse/goal.h"
#include "provider/claude/parse/requests.h"
#include "provider/claude/parse/tasks.h"
#include "provider/claude/parse/todos.h"
#include "provider/members.h"
#include "provider/turn.h"
#include "system/time.h"
#include "threads/text.h"
#include "usage/claude.h"

namespace quorbelin::provider::claude::parse::stream {

namespace {

namespace events = orchestration::output::events;
using members::count;
using members::is_true;
using members::member;
using members::optional_text;
using members::text_at;
using members::text_or;
using members::whole;
using parsed::Parsed;
using threads::messages::TaskStatus;

// Sent as the message of the refusal that answers ExitPlanMode, so the agent reads this text.
constexpr std::string_view kPlanCaptured =
    "The client captured your proposed plan. Stop here and wait for the user's feedback or implementation "
    "request in a later turn.";
constexpr std::string_view kRefused = "Claude's response was stopped by a safety classifier.";
// Compared as a prefix, including the line break and the opening bracket.
constexpr std::string_view kStopFeedback = "Stop hook feedback:\n[";

Parsed event(events::AgentEvent e) { return {Parsed::Event{std::move(e)}}; }

Parsed goal(parsed::GoalUpdate update) { return {Parsed::Goal{std::move(update)}}; }

Parsed task(parsed::TaskEvent e) { return {Parsed::Task{std::move(e)}}; }

// A missing value or one that is not a whole number reads as 0.
uint32_t u32(const Json& value) { return static_cast<uint32_t>(whole(value).value_or(0)); }

// A bundle of references and views into the arguments of parse and its output vector. It is valid
// only while parse runs and must not be stored.
struct Line {
  const Json& value;
  const Json& message;
  const Json& blocks;  // message.content when an array, else an empty array
  std::optional<std::string> parent;
  std::string_view root;
  std::string_view message_id;
  std::vector<Parsed>& out;
};

// Static, because Line keeps a reference to it; a temporary array would be gone before a handler
// read it.
const Json& empty_array() {
  static const Json none = Json::array();
  return none;
}

// Tool results are reported for subagents too, while stop-check feedback counts just in the main
// conversation.
void user(const Line& l) {
  for (const Json& block : l.blocks)
    if (text_or(block, "type") == "tool_result") l.out.push_back(tasks::tool_result(block, l.message_id));
  // Content may be a plain string, in which case the blocks are empty, so both forms are reduced
  // to one text before the prefix is tested.
  const Json& content = member(l.message, "content");
  std::string text = content.is_string() ? content.get<std::string>() : block_text(l.blocks);
  // The goal's stop check sent the agent back to work.
  if (!l.parent && is_true(l.value, "isSynthetic") && text.starts_with(kStopFeedback))
    l.out.push_back(goal(parsed::HookFeedback{}));
}

// Plain text blocks of an ordinary message give no item here, because reply text is taken from the
// deltas in stream_event; emitting both would show it twice.
void assistant(const Line& l) {
  if (!l.parent) {
    if (text_or(l.message, "model") == "<synthetic>") {
      // An API error in Claude Code's words: the result line that follows fails the reply with the
      // same sentence, which the reply shows as its error, so it is not reply text as well.
      if (is_true(l.value, "is_api_error_message")) return;
      // Claude Code's own answer, such as to a goal command: shown without the attachment list.
      std::string text = block_text(l.blocks);
      // Two versions of the text are needed: the shown one lacks the attachments, while
      // goal_from_command gets the full text and does its own cutting.
      std::string shown = turn::without_attachments(text);
      if (!shown.empty()) l.out.push_back(parsed::text_delta(l.message_id, std::move(shown)));
      if (auto update = goal::goal_from_command(text)) l.out.push_back(goal(std::move(*update)));
      // Such an answer carries neither tool calls nor usage into the items.
      return;
    }
    // A refusal does not end the handling: tool calls and usage in the same message are still
    // reported below.
    if (text_or(l.message, "stop_reason") == "refusal") {
      const Json& details = member(l.message, "stop_details");
      l.out.push_back(event(events::Refused{
          std::string(l.message_id),
          threads::messages::Refusal{optional_text(details, "category"), text_or(details, "explanation", kRefused)}}));
    }
  }
  for (const Json& block : l.blocks)
    if (text_or(block, "type") == "tool_use") claude_tool_use(block, l.root, l.message_id, l.parent, l.out);
  const Json& usage = member(l.message, "usage");
  const std::string* id = text_at(l.message, "id");
  // Usage is filed under the message's id, so without an id it is dropped.
  if (usage.is_null() || !id) return;
  parsed::Usage u;
  u.request_id = *id;
  u.input = count(member(usage, "input_tokens"));
  u.cache_read = count(member(usage, "cache_read_input_tokens"));
  u.cache_write = count(member(usage, "cache_creation_input_tokens"));
  u.output = count(member(usage, "output_tokens"));
  // The context is what went into the request, cached or not, and leaves the output out: 10 input,
  // 2000 read from cache and 300 written to it make 2310.
  u.context = u.input + u.cache_read + u.cache_write;
  // Lets the receiver tell the main agent's context from that of a subagent.
  u.main = !l.parent;
  l.out.push_back({u});
}

// Just the main agent's stream is turned into items. One event can pass several tests below: the
// block marks go by the event's type, text and thinking by the delta's type, and the end of the
// turn by both the event and its stop reason, so a stop other than "end_turn" does not set off the
// goal's check.
void stream_event(const Line& l) {
  if (l.parent) return;
  const Json& e = member(l.value, "event");
  const Json& delta = member(e, "delta");
  std::string event_type = text_or(e, "type");
  // Blocks are marked as they start, so that what an attempt the agent abandons streamed can be
  // taken back: Claude Code says so on the closing event of the broken stream, then asks again.
  if (event_type == "content_block_start") {
    // Message id and index together name the block, and the abandoned-blocks item uses the same
    // pair to say where to start taking back.
    l.out.push_back({Parsed::BlockStarted{text_or(l.value, "api_message_id"), u32(member(e, "index"))}});
  } else if (event_type == "message_stop") {
    const Json& abandoned = member(l.value, "abandoned_blocks");
    if (abandoned.is_object())
      l.out.push_back({Parsed::BlocksAbandoned{text_or(abandoned, "api_message_id"),
                                               u32(member(abandoned, "from_block_index"))}});
  }
  // Empty deltas give no item.
  std::string kind = text_or(delta, "type");
  if (kind == "text_delta") {
    if (const std::string* text = text_at(delta, "text"); text && !text->empty())
      l.out.push_back(parsed::text_delta(l.message_id, *text));
  } else if (kind == "thinking_delta") {
    if (const std::string* text = text_at(delta, "thinking"); text && !text->empty())
      l.out.push_back(parsed::thinking(l.message_id, *text));
  }
  // The model ended its turn: a goal's check decides now.
  if (event_type == "message_delta" && text_or(delta, "stop_reason") == "end_turn")
    l.out.push_back(goal(parsed::ReplyEnded{}));
}

// ExitPlanMode is caught before the general permission code, since its plan is shown as a proposal
// and not as a tool to allow. Other requests go to claude_control_request.
void control_request(const Line& l) {
  const Json& request = member(l.value, "request");
  if (text_or(request, "subtype") == "can_use_tool" && text_or(request, "tool_name") == "ExitPlanMode") {
    std::string plan(threads::text::trim(text_or(member(request, "input"), "plan")));
    // A blank plan is not proposed, yet the request is still answered below, or the agent would go
    // on waiting.
    if (!plan.empty()) l.out.push_back(event(events::PlanProposed{std::string(l.message_id), std::move(plan)}));
    // Refused, so that the agent waits in plan mode; the person answers the plan in the interface.
    Json reply{{"response",
                {{"request_id", member(l.value, "request_id")},
                 {"response", {{"behavior", "deny"}, {"message", kPlanCaptured}}},
                 {"subtype", "success"}}},
               {"type", "control_response"}};
    // The "success" in the reply says that the request was handled; the refusal itself is the
    // "deny" inside it.
    l.out.push_back({Parsed::Reply{json::write(reply)}});
    return;
  }
  l.out.push_back(requests::claude_control_request(l.value, l.root));
}

// Closes the main reply. The order of items is fixed: a cut-off mark, a lost session, the failure,
// and last the end of the reply, which comes after failures and aborts alike.
void result(const Line& l) {
  if (l.parent) return;  // a subagent's result: the main reply goes on
  const Json& v = l.value;
  bool ok = !is_true(v, "is_error");
  // A result without a subtype counts as an error, not as a success.
  std::string subtype = text_or(v, "subtype", "error");
  const std::string* reason = text_at(v, "terminal_reason");
  bool aborted = reason && reason->starts_with("aborted_");
  if (aborted) l.out.push_back(event(events::MessageCutOff{std::string(l.message_id)}));
  std::optional<std::string> reason_text = reason ? terminal_error(*reason) : std::nullopt;
  // A result that calls itself a success still fails when terminal_error knows its reason, such as
  // "prompt_too_long". One that reports an error fails unless it was aborted; an aborted run is
  // never a failure here.
  bool failed = ok && subtype == "success" ? reason_text && !aborted : !aborted;
  if (failed) {
    std::optional<std::string> first_error;
    // Takes the first error meant for people; entries with the diagnostic prefix are skipped, and
    // so are values that are not strings.
    if (const Json& errors = member(v, "errors"); errors.is_array())
      for (const Json& e : errors)
        if (e.is_string() && !e.get_ref<const std::string&>().starts_with("[ede_diagnostic]")) {
          first_error = e.get<std::string>();
          break;
        }
    // Reported before the failure, so that the receiver learns the session is gone before it
    // handles the error.
    if (first_error && first_error->starts_with("No conversation found with session ID"))
      l.out.push_back({Parsed::SessionLost{}});
    // From the most specific text to the least: the result's own words, the first error, the
    // sentence for the reason, then the bare subtype.
    std::string text;
    if (const std::string* r = text_at(v, "result"); r && !r->empty())
      text = *r;
    else if (first_error)
      text = *first_error;
    else if (reason_text)
      text = *reason_text;
    else
      text = subtype;
    l.out.push_back({Parsed::Failed{std::move(text)}});
  }
  // Not the parsed::ReplyEnded that stream_event wraps in a goal: that one marks the end of the
  // model's turn, this one the end of the whole reply.
  l.out.push_back({Parsed::ReplyEnded{}});
}

// A silent server comes first: 45000 ms gives "no response for 45s". Known error words come before
// the status number, so "overloaded" with a status still reads "API overloaded", while an unknown
// word with status 500 gives "API error 500".
std::string retry_reason(const Json& v) {
  if (auto waited = whole(member(member(v, "no_response"), "waited_ms")))
    return fmt::format("no response for {}s", *waited / 1000);
  std::string error = text_or(v, "error");
  if (error == "authentication_failed") return "authentication failed";
  if (error == "overloaded") return "API overloaded";
  if (error == "rate_limit") return "rate limited";
  if (auto status = whole(member(v, "error_status"))) return fmt::format("API error {}", *status);
  return "API error";
}

// Handles the agent's notices about itself, by subtype; an unknown subtype adds nothing. Task
// notices are accepted from subagents as well, but compaction, retries and the session's start
// count for the main agent alone.
void system_line(const Line& l) {
  const Json& v = l.value;
  std::string subtype = text_or(v, "subtype");
  if (subtype == "status") {
    if (text_or(v, "status") == "compacting" && !l.parent) l.out.push_back({Parsed::Compacting{}});
  } else if (subtype == "task_started") {
    const std::string* tool = text_at(v, "tool_use_id");
    const std::string* id = text_at(v, "task_id");
    // Both ids are required: one names the tool call that started the task, the other is how later
    // notices refer to it.
    if (!tool || !id) return;
    threads::messages::BackgroundTask t;
    t.tool_id = *tool;
    t.task_id = *id;
    t.run_id = optional_text(v, "run_id");
    t.kind = text_or(v, "task_type");
    t.description = text_or(v, "description");
    t.status = TaskStatus::Running;
    // The start time is the moment the line is read, by this machine's clock, not a time taken
    // from the line.
    t.started_at = system::time::now_ms();
    l.out.push_back(task(parsed::TaskStarted{std::move(t), *id, !is_true(v, "owned_by_subagent"),
                                             is_true(v, "is_backgrounded")}));
  } else if (subtype == "task_updated") {
    const std::string* id = text_at(v, "task_id");
    if (!id) return;
    const Json& patch = member(v, "patch");
    std::optional<TaskStatus> status;
    if (const std::string* word = text_at(patch, "status")) status = claude_task_status(*word);
    std::optional<std::string> description = optional_text(patch, "description");
    bool backgrounded = is_true(patch, "is_backgrounded");
    // Splits a patch into a change and an ending. "paused" is live and travels in TaskUpdated;
    // "completed" with a new description gives a TaskUpdated without a status, then a TaskEnded
    // with Done. A patch with none of these adds nothing.
    bool live = status && (*status == TaskStatus::Running || *status == TaskStatus::Waiting);
    if (backgrounded || description || live)
      l.out.push_back(task(parsed::TaskUpdated{*id, std::move(description), backgrounded,
                                               live ? status : std::nullopt}));
    if (status && !live) l.out.push_back(task(parsed::TaskEnded{*id, std::nullopt, std::nullopt, *status}));
  } else if (subtype == "task_progress") {
    const std::string* id = text_at(v, "task_id");
    const std::string* text = text_at(v, "summary");
    // The summary is preferred, and the description serves when there is none.
    if (!text) text = text_at(v, "description");
    if (id && text) l.out.push_back(task(parsed::TaskProgress{*id, *text}));
  } else if (subtype == "background_tasks_changed") {
    std::vector<std::string> ids;
    if (const Json& tasks = member(v, "tasks"); tasks.is_array())
      for (const Json& t : tasks)
        if (const std::string* id = text_at(t, "task_id"); id && !is_true(t, "ambient")) ids.push_back(*id);
    // Sent even when the list is empty, which says that no task is current. Tasks marked "ambient"
    // are left out.
    l.out.push_back(task(parsed::TasksCurrent{std::move(ids)}));
  } else if (subtype == "api_retry") {
    if (l.parent) return;
    l.out.push_back({Parsed::Retrying{retry_reason(v), u32(member(v, "attempt")), u32(member(v, "max_retries"))}});
  } else if (subtype == "task_notification") {
    const std::string* id = text_at(v, "task_id");
    if (!id) return;
    std::optional<std::string> output = optional_text(v, "output_file");
    // An empty file name means no output, so the receiver need not test for both.
    if (output && output->empty()) output.reset();
    l.out.push_back(task(parsed::TaskEnded{*id, optional_text(v, "summary"), std::move(output),
                                           claude_ended_status(text_or(v, "status"))}));
  } else if (subtype == "init") {
    if (l.parent) return;  // a subagent's session is not the thread's
    if (const std::string* session = text_at(v, "session_id")) l.out.push_back({Parsed::SessionId{*session}});
    std::vector<types::ProviderSlashCommand> commands;
    if (const Json& names = member(v, "slash_commands"); names.is_array())
      for (const Json& name : names) {
        if (!name.is_string()) continue;
        // A view into the string held by the JSON value; it is copied when the command is added.
        // "/compact" becomes "compact", and a name made of slashes alone is dropped.
        std::string_view trimmed = threads::text::trim(name.get_ref<const std::string&>());
        while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
        if (!trimmed.empty()) commands.push_back({std::string(trimmed), std::nullopt});
      }
    // Sent even when empty, after the session id.
    l.out.push_back({Parsed::SlashCommands{std::move(commands)}});
  }
}

}  // namespace

// Returns the items of one line; a line with no type, an unknown type or nothing of interest gives
// an empty vector. The value has to outlive the call, as the handlers read it by reference.
std::vector<Parsed> parse(const Json& value, std::string_view root, std::string_view message_id) {
  std::vector<Parsed> out;
  const std::string* type = text_at(value, "type");
  // The shortest handled type is "user" with 4 bytes, the longest are "control_response" and
  // "rate_limit_event" with 16. A new type outside this range needs the bounds changed as well.
  if (!type || type->size() < 4 || type->size() > 16) return out;
  const Json& message = member(value, "message");
  const Json& content = member(message, "content");
  // Both sides of the choice are lvalues of the same type, so blocks refers to the array itself
  // and nothing is copied.
  Line l{value, message, content.is_array() ? content : empty_array(), optional_text(value, "parent_tool_use_id"),
         root, message_id, out};
  if (*type == "user")
    user(l);
  else if (*type == "assistant")
    assistant(l);
  else if (*type == "stream_event")
    stream_event(l);
  else if (*type == "control_request")
    control_request(l);
  else if (*type == "control_response") {
    // An acknowledgement without an id could not be matched to a request, so it is dropped.
    if (const std::string* id = text_at(member(value, "response"), "request_id"))
      out.push_back({Parsed::ControlAck{*id}});
  } else if (*type == "rate_limit_event") {
    auto windows = usage::claude::windows_from_event(member(value, "rate_limit_info"));
    if (!windows.empty()) out.push_back({Parsed::UsageLimits{std::move(windows)}});
  } else if (*type == "result")
    result(l);
  else if (*type == "system")
    system_line(l);
  return out;
}

// Joins the texts without a separator and trims just the two ends, so "Goal " and "cleared" give
// "Goal cleared". Blocks without a "text" string are passed over.
std::string block_text(const Json& blocks) {
  std::string text;
  if (blocks.is_array())
    for (const Json& block : blocks)
      if (const std::string* t = text_at(block, "text")) text += *t;
  return std::string(threads::text::trim(text));
}

void claude_tool_use(const Json& block, std::string_view root, std::string_view message_id,
                     std::optional<std::string> parent, std::vector<Parsed>& out) {
  std::string name = text_or(block, "name", "Tool");
  const Json& input = member(block, "input");
  Parsed started = parsed::tool_started(
      message_id, {text_or(block, "id"), name, parsed::summarize(input, root), tasks::subagent_of(input), std::move(parent)});
  // The line counts are put into the finished item, so it has to be unwrapped first. Tools for
  // which edit_lines has no counts keep their lines unset.
  if (auto* e = std::get_if<Parsed::Event>(&started.value))
    if (auto* s = std::get_if<events::ToolStarted>(&e->event))
      if (auto counts = parsed::edit_lines(name, input))
        s->tool.lines = threads::messages::EditLines{counts->first, counts->second};
  out.push_back(std::move(started));
  // Stays null for tools that do not edit files, and for edits whose path is missing; then no
  // touched file is reported.
  const std::string* path = nullptr;
  if (name == "Edit" || name == "Write" || name == "MultiEdit")
    path = text_at(input, "file_path");
  else if (name == "NotebookEdit")
    path = text_at(input, "notebook_path");
  if (path) out.push_back(parsed::file_touched(message_id, parsed::relative(root, *path)));
  if (name == "TodoWrite") {
    std::vector<threads::messages::PlanStep> steps;
    if (const Json& todos = member(input, "todos"); todos.is_array())
      for (const Json& todo : todos)
        steps.push_back({text_or(todo, "content"), todos::claude_step_status(text_or(todo, "status"))});
    out.push_back(event(events::PlanUpdated{std::string(message_id), std::move(steps)}));
  }
}

// The match is exact, and an unknown reason gives nothing. result() relies on that: adding a
// reason here also turns a "success" result that carries it into a failure.
std::optional<std::string> terminal_error(std::string_view reason) {
  static constexpr std::string_view kContext =
      "Claude stopped: the prompt exceeds the model's context window. Run /compact or start a new task.";
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"api_error", "Claude gave up after repeated API errors."},
      {"image_error", "Claude stopped: an image in the conversation could not be processed."},
      {"model_error", "Claude stopped: the model returned an error."},
      {"blocking_limit", kContext},
      {"prompt_too_long", kContext},
      {"budget_exhausted", "Claude stopped: the turn's token budget ran out."},
      {"turn_setup_failed", "Claude could not start the turn."},
      {"rapid_refill_breaker", "Claude stopped: the context refilled too quickly after compaction."},
      {"tool_deferred_unavailable", "Claude could not resume a tool call: the tool is no longer available."},
      {"malformed_tool_use_exhausted", "Claude gave up after repeated malformed tool calls."},
      {"structured_output_retry_exhausted", "Claude could not produce the requested structured output."},
  };
  for (const auto& [key, text] : kReasons)
    if (key == reason) return std::string(text);
  return std::nullopt;
}

// Running and waiting words are sorted out first; any other word is taken as an ending.
TaskStatus claude_task_status(std::string_view word) {
  if (word == "running") return TaskStatus::Running;
  if (word == "pending" || word == "paused") return TaskStatus::Waiting;
  return claude_ended_status(word);
}

// A word that is neither "completed" nor "failed" counts as Stopped, so a task with an unfamiliar
// status is not left open. For a task_notification this holds even for "running".
TaskStatus claude_ended_status(std::string_view word) {
  if (word == "completed") return TaskStatus::Done;
  if (word == "failed") return TaskStatus::Failed;
  return TaskStatus::Stopped;
}

}  // namespace quorbelin::provider::claude::parse::stream
