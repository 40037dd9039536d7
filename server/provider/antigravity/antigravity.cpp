/*
 * Connects a turn to the Antigravity command-line program. Before a turn, fits checks that the
 * prompt and the hook variables can be passed to a process, and turn_args builds the command line,
 * asking for streamed JSON. During the turn, parse turns each JSON event into the common Parsed
 * events, with step_items handling the step updates. The remaining functions find the program,
 * list its models and name its folders.
 */
#include "provider/antigravity/antigravity.h"

#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/unicode.h"
#include "logging/core/log.h"
#include "provider/hooks.h"
#include "provider/locate.h"
#include "provider/probe.h"
#include "provider/turn.h"
#include "skills/skills.h"
#include "system/process.h"
#include "threads/types.h"

namespace quorbelin::provider::antigravity {

namespace stdfs = std::filesystem;
using parsed::Parsed;
using threads::types::AccessMode;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::provider::antigravity";

// The member `key` of an object, or nullptr (also when `value` is no object).
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The JSON text of a member; "null" when it is missing.
std::string json_text(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m ? json::write(*m) : "null";
}

// A missing, negative, fractional or non-numeric value counts as 0, so an odd usage report cannot
// break the turn.
uint64_t count(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_number_unsigned() ? m->get<uint64_t>() : 0;
}

// Shared by turn_args and fits, so the length checked is that of the very argument passed, flag
// included. Joining flag and text with "=" keeps a prompt that begins with a dash from looking
// like another option.
std::string prompt_argument(const spec::TurnSpec& spec) {
  return "--print=" + turn::prompt_text(spec.prompt, spec.attachments);
}

// The step's tool call as the interface shows it: a path relative to the project, a command on one
// line, or the usual summary of its parameters.
std::string tool_summary(const Json& info, std::string_view root) {
  const Json* parameters = member(info, "parameters");
  // A null value to refer to when the step has no parameters, static so that the reference stays
  // valid.
  static const Json kNone;
  const Json& p = parameters ? *parameters : kNone;
  if (const std::string* path = json::text_at(p, "Path")) return parsed::relative(root, *path);
  if (const std::string* command = json::text_at(p, "CommandLine")) return parsed::one_line(*command);
  return parsed::summarize(p, root);
}

// Appends what one step update says, in the order text, tool start, tool end, usage. Any of them
// may be absent.
void step_items(const Json& step, const spec::TurnSpec& spec, std::string_view message_id, std::vector<Parsed>& out) {
  // A subagent's step is dropped whole, its text and usage included; a null `subagent_info` marks
  // an ordinary step.
  if (const Json* sub = member(step, "subagent_info"); sub && !sub->is_null()) return;
  if (const std::string* delta = json::text_at(step, "text_delta"); delta && !delta->empty())
    out.push_back(parsed::text_delta(message_id, *delta));

  static const Json kNone;
  const Json* info_member = member(step, "tool_info");
  const Json& info = info_member ? *info_member : kNone;
  const std::string* name = json::text_at(info, "name");
  // Without a name in either place the update is not about a tool, and no tool event is made.
  if (!name) name = json::text_at(step, "tool_name");
  if (name) {
    // Built from the step's index alone, so every update of a step gets the same id and its end
    // can be matched to its start: index 3 gives "step-3", a missing index "step-null".
    std::string id = "step-" + json_text(step, "step_index");
    out.push_back(parsed::tool_started(message_id, parsed::ToolStart{.id = id,
                                                                     .name = *name,
                                                                     .summary = tool_summary(info, spec.root),
                                                                     .subagent = std::nullopt,
                                                                     .parent = std::nullopt}));
    // The start is sent with every update that names the tool, the end only with DONE. A step
    // first seen when already done therefore still gets its start before its end.
    if (const std::string* state = json::text_at(step, "state"); state && *state == "DONE") {
      const std::string* error = json::text_at(info, "error");
      const std::string* output = json::text_at(info, "output");
      out.push_back(parsed::tool_finished(message_id, std::move(id), error && !error->empty(),
                                          output ? std::string_view(*output) : std::string_view()));
    }
  }

  if (const Json* usage = member(step, "usage"); usage && usage->is_object()) {
    // The reported input includes the cached tokens, so they are taken out to avoid counting them
    // twice: 1000 input with 800 cached gives input 200, cache_read 800 and context 1000. The
    // comparison below keeps the unsigned subtraction from wrapping when cached is the larger.
    uint64_t input = count(*usage, "input_tokens");
    uint64_t cached = count(*usage, "cache_read_tokens");
    out.push_back(Parsed{parsed::Usage{
        .request_id = json_text(step, "conversation_id") + "-" + json_text(step, "step_index"),
        .input = input > cached ? input - cached : 0,
        .cache_read = cached,
        .cache_write = 0,
        .output = count(*usage, "output_tokens") + count(*usage, "thinking_tokens"),
        .context = input,
        .main = true}});
  }
}

}  // namespace

std::optional<stdfs::path> antigravity_bin() { return locate::located_or(types::AgentKind::Antigravity, "agy"); }

// Goes by whether the program is found; the sign-in itself is not queried, and the detail text
// tells the person how to do it.
void auth(types::AgentStatus& status) {
  if (antigravity_bin()) {
    status.signed_in = true;
    status.detail = "Using the Antigravity CLI — run `agy` once to sign in";
  } else {
    status.signed_in = false;
    status.detail = "Antigravity CLI is not installed";
  }
}

// Reads the output of `models`, one "id, tab, label" per line. A probe that fails gives an empty
// list.
std::vector<types::ModelOption> models() {
  auto listing = probe::probe(types::AgentKind::Antigravity, {"models"});
  if (!listing || !listing->success) return {};
  std::vector<types::ModelOption> out;
  std::string_view rest = listing->out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // On a last line without a newline `end` is npos: substr then takes all that is left, and the
    // next line empties `rest` to end the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t tab = line.find('\t');
    // Lines without a tab are not models and are skipped. The split is at the first tab, so a
    // later one stays in the label.
    if (tab == std::string_view::npos) continue;
    out.push_back(types::ModelOption{.id = std::string(unicode::trim(line.substr(0, tab))),
                                     .label = std::string(unicode::trim(line.substr(tab + 1)))});
  }
  return out;
}

std::optional<stdfs::path> home() {
  auto folder = locate::home_folder();
  if (!folder) return std::nullopt;
  return *folder / ".gemini";
}

stdfs::path launch_dir() { return skills::cli_dir("antigravity"); }

// The hooks folder has three outcomes: a path is added with --add-dir, an empty optional adds
// nothing, and an error is only logged here.
std::vector<std::string> turn_args(const spec::TurnSpec& spec) {
  std::vector<std::string> args{"--output-format", "stream-json"};
  switch (spec.access_mode) {
    // Adds no flag, which leaves the program in its default mode.
    case AccessMode::Supervised: break;
    case AccessMode::AutoAcceptEdits: args.emplace_back("--mode=accept-edits"); break;
    case AccessMode::Auto: args.emplace_back("--mode=auto"); break;
    case AccessMode::FullAccess: args.emplace_back("--dangerously-skip-permissions"); break;
  }
  // The turn start refused the turn already when its hooks could not be installed.
  if (auto folder = hooks::antigravity_dir(spec, launch_dir()); folder && *folder)
    args.push_back("--add-dir=" + (*folder)->string());
  else if (!folder)
    log_warning(kTarget, "Antigravity's hooks folder is missing: {}", folder.error());
  if (spec.session) args.push_back("--conversation=" + std::string(*spec.session));
  if (spec.model) args.push_back("--model=" + std::string(*spec.model));
  if (spec.effort) args.push_back("--effort=" + std::string(*spec.effort));
  args.push_back(prompt_argument(spec));
  return args;
}

// Meant to run before the turn starts, since a string over the limit would make the launch itself
// fail. Each environment variable is measured as "name=value", the single string in which a
// process receives it.
Status fits(const spec::TurnSpec& spec) {
  if (!system::process::fits_argument(prompt_argument(spec)))
    return fail(std::string(
        "This message is too long for the Antigravity CLI, which takes it on its command line (at most 128 KiB). "
        "Shorten it or attach the long text as a file."));
  for (const auto& [name, value] : hooks::antigravity_env(spec))
    if (!system::process::fits_argument(name + "=" + value))
      return fail(std::string(
          "The system prompt is too long for the Antigravity CLI (at most 128 KiB). Shorten it in the settings."));
  return {};
}

// Turns one event into none, one or several Parsed items. An event without a name, or with one not
// handled here, gives an empty list.
std::vector<Parsed> parse(const Json& value, const spec::TurnSpec& spec, std::string_view message_id) {
  std::vector<Parsed> out;
  const std::string* event = json::text_at(value, "event");
  if (!event) return out;
  if (*event == "init") {
    if (const std::string* id = json::text_at(value, "conversation_id"); id && !id->empty())
      out.push_back(Parsed{Parsed::SessionId{*id}});
    if (turn::is_goal_command(spec.prompt)) {
      std::string_view rest = unicode::trim(spec.prompt);
      // Drops the command word, the first five characters. The min keeps substr from throwing on a
      // shorter text, and a command with nothing after it sets no objective.
      rest = unicode::trim(rest.substr(std::min<size_t>(5, rest.size())));
      if (!rest.empty())
        out.push_back(Parsed{Parsed::Goal{parsed::NewObjective{.objective = std::string(rest), .count = std::nullopt}}});
    }
  } else if (*event == "step_update") {
    static const Json kNone;
    const Json* step = member(value, "step_update");
    step_items(step ? *step : kNone, spec, message_id, out);
  } else if (*event == "result") {
    static const Json kNone;
    const Json* result_member = member(value, "result");
    const Json& result = result_member ? *result_member : kNone;
    const std::string* status = json::text_at(result, "status");
    // Success produces no item. Any other status, or none at all, is reported as a failure.
    if (status && *status == "SUCCESS") return out;
    const std::string* error = json::text_at(result, "error");
    // The error text comes first, then the status, then the fixed sentence: status "X" with an
    // empty error gives "X".
    std::string reason = error && !error->empty() ? *error : status ? *status : std::string("Turn failed");
    out.push_back(Parsed{Parsed::Failed{std::move(reason)}});
  }
  return out;
}

}  // namespace quorbelin::provider::antigravity
