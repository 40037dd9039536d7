#include "plugins/agent_hooks.h"

#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/json_members.h"
#include "base/record.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "logging/core/log.h"
#include "plugins/output.h"
#include "system/contained.h"
#include "system/fs.h"
#include "system/shells.h"

namespace quorbelin::json {
using namespace plugins::agent_hooks;

template <>
struct RecordInfo<CommandAction> {
  static constexpr std::string_view name = "CommandAction";
  static constexpr auto fields = std::make_tuple(required("command", &CommandAction::command));
};

template <>
struct RecordInfo<BuiltinAction> {
  static constexpr std::string_view name = "BuiltinAction";
  static constexpr auto fields = std::make_tuple(required("hook", &BuiltinAction::hook));
};

template <>
struct UnionInfo<HookAction> {
  static constexpr std::string_view name = "HookAction";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 2> tags{"command", "builtin"};
};

// The hook lists travel as JSON value maps, so their keys are written in byte order.
template <>
struct RecordInfo<HookAction> {
  static void write(Sink& s, const HookAction& action) {
    s.begin_object();
    if (auto* c = std::get_if<CommandAction>(&action)) {
      s.key("command");
      s.string(c->command);
    } else {
      s.key("hook");
      write_value(s, std::get<BuiltinAction>(action).hook);
    }
    s.key("type");
    s.string(UnionInfo<HookAction>::tags[action.index()]);
    s.end_object();
  }
};

template <>
struct RecordInfo<AgentHook> {
  static constexpr std::string_view name = "AgentHook";
  // Read in field order, also from an array of the four fields in that order.
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("event", &AgentHook::event), field("matcher", &AgentHook::matcher),
      required("action", &AgentHook::action), required("timeoutSecs", &AgentHook::timeout_secs));
  static void write(Sink& s, const AgentHook& hook) {
    s.begin_object();
    s.key("action");
    write_value(s, hook.action);
    s.key("event");
    write_value(s, hook.event);
    s.key("matcher");
    write_value(s, hook.matcher);
    s.key("timeoutSecs");
    s.u64(hook.timeout_secs);
    s.end_object();
  }
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::plugins::agent_hooks::HookAction);
QUORBELIN_RECORD_DEF(quorbelin::plugins::agent_hooks::AgentHook);

namespace quorbelin::plugins::agent_hooks {
namespace {

using output::Output;
using system::process::Fd;

constexpr std::string_view kTarget = "quorbelin_server::plugins::agent_hooks";
constexpr std::string_view kRefused = "A plugin hook refused this call";
constexpr auto kPoll = std::chrono::milliseconds(10);
// Far beyond any limit a plug-in can set, and short enough that the deadline cannot overflow.
constexpr uint64_t kLongestLimitSecs = uint64_t(1) << 31;

// Hands the hook its input on a thread that is never waited for: a hook that never reads it must
// not hold up the call. The pipe closes when the writing is done, or fails once the hook is gone.
void send_input(Fd in, const Json& payload) {
  try {
    std::thread([in = std::move(in), text = json::write(payload)] { system::fs::write_all(in.get(), text); }).detach();
  } catch (const std::system_error&) {
    // The pipe closes here: the hook reads an empty input.
  }
}

// What a hook that ended with code 0 answered on its standard output.
std::optional<std::string> decision(std::string_view out) {
  auto value = json::parse(unicode::trim(out));
  if (!value) return std::nullopt;
  auto refusal = [](const Json& object, std::string_view key) {
    const std::string* reason = json::text_at(object, key);
    return std::string(reason && !reason->empty() ? *reason : kRefused);
  };
  const Json& specific = json::member(*value, "hookSpecificOutput");
  const std::string* permission = json::text_at(specific, "permissionDecision");
  if (permission && *permission == "deny") return refusal(specific, "permissionDecisionReason");
  const std::string* verdict = json::text_at(*value, "decision");
  if (verdict && *verdict == "block") return refusal(*value, "reason");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> run_command(const AgentHook& hook, const std::string& line, const Json& payload,
                                       const std::string& folder) {
  auto event = json::json_name(hook.event);
  auto command = system::shells::shell_command(line);
  // bash from the search path, else /bin/sh: a system with neither cannot run the hook at all.
  if (command.program.empty() || ::access(command.program.c_str(), X_OK) != 0) return std::nullopt;
  command.dir(folder);
  auto spawned = system::contained::spawn(command, system::process::Stdio::Pipe);
  if (!spawned) {
    log_warning(kTarget, "plugin hook {} did not start: {}", event, spawned.error().message);
    return std::nullopt;
  }
  auto& [child, range] = *spawned;
  Output output(std::move(child.out), std::move(child.err));
  send_input(std::move(child.in), payload);

  uint64_t limit = std::min(hook.timeout_secs, kLongestLimitSecs);
  auto deadline = clock::now() + std::chrono::seconds(limit);
  std::optional<system::process::ExitStatus> status;
  for (;;) {
    status = child.try_wait();
    // A status that is not known means the child could not be waited for: as good as stuck.
    if (status && status->known()) break;
    if (status || clock::now() >= deadline) {
      range.stop();
      child.wait();
      output.collect(clock::Duration::zero());
      log_warning(kTarget, "plugin hook {} ran past {}s and was stopped", event, hook.timeout_secs);
      return std::nullopt;
    }
    clock::sleep_for(kPoll);
  }
  // Whatever the hook left running goes with it. A daemon that escaped the stop and holds the
  // output costs the call at most the grace; the hook is answered from what it wrote until then.
  range.stop();
  output.collect(output::kGrace);
  return answer(hook.event, status->code(), output.out(), output.err());
}

bool AgentHook::matches(std::string_view name) const {
  if (!matcher) return true;
  RE2::Options options;
  options.set_log_errors(false);
  RE2 pattern("^(?:" + *matcher + ")$", options);
  return pattern.ok() && RE2::PartialMatch(name, pattern);
}

std::optional<std::string> answer(HookEvent event, std::optional<int> code, std::string_view out,
                                  std::string_view err) {
  std::string_view error = utf8::is_valid(err) ? unicode::trim(err) : std::string_view();
  if (code == 0) return decision(utf8::is_valid(out) ? out : std::string_view());
  if (code == 2) return std::string(error.empty() ? kRefused : error);
  log_warning(kTarget, "plugin hook {} failed: {}", json::json_name(event), error);
  return std::nullopt;
}

std::vector<AgentHook> agent_hooks(const std::vector<types::Plugin>& plugins) {
  std::vector<AgentHook> hooks;
  for (const types::Plugin& plugin : plugins) {
    if (!plugin.enabled) continue;
    for (const types::PluginHook& hook : plugin.hooks) {
      auto index = static_cast<int>(hook.event);
      if (index < 1 || index > 8) continue;  // the turn events are the application's own
      if (const auto* command = std::get_if<types::CommandHandler>(&hook.handler)) {
        hooks.push_back({hook.event, hook.matcher, CommandAction{command->command}, command->timeout_secs});
      } else if (const auto* builtin = std::get_if<types::BuiltinHandler>(&hook.handler)) {
        if (builtin->name == "boundedWaits")
          hooks.push_back({hook.event, hook.matcher, BuiltinAction{BuiltinHook::BoundedWaits}, builtin->timeout_secs});
        else
          log_warning(kTarget, "plugin hook {}: no built-in hook {}", json::json_name(hook.event), builtin->name);
      }
    }
  }
  return hooks;
}

}  // namespace quorbelin::plugins::agent_hooks
