#include "plugins/turn_hooks.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "logging/core/log.h"
#include "plugins/folder.h"
#include "plugins/output.h"
#include "system/contained.h"
#include "system/shells.h"

namespace quorbelin::plugins::turn_hooks {

namespace {

constexpr std::string_view kTarget = "quorbelin_server::plugins::turn_hooks";
constexpr auto kPoll = std::chrono::milliseconds(10);
// Far beyond any limit a plug-in can set, and short enough that the deadline cannot overflow.
constexpr uint64_t kLongestLimitSecs = uint64_t(1) << 31;

std::string_view valid_or_empty(const std::string& text) { return utf8::is_valid(text) ? text : std::string_view(); }

}  // namespace

std::optional<std::string> run_command(const std::string& line, uint64_t timeout_secs, const HookContext& context) {
  auto command = system::shells::shell_command(line);
  if (command.program.empty() || ::access(command.program.c_str(), X_OK) != 0)
    return "there is no shell to run it in";
  std::string_view event = json::json_name(context.event);
  command.dir(context.cwd)
      .set_env("QUORBELIN_EVENT", std::string(event))
      .set_env("QUORBELIN_THREAD", context.thread)
      .set_env("QUORBELIN_CWD", context.cwd)
      .set_env("QUORBELIN_AGENT", context.agent)
      .set_env("QUORBELIN_STATUS", context.status.value_or(""));
  auto spawned = system::contained::spawn(command, system::process::Stdio::Null);
  if (!spawned) return "did not start: " + spawned.error().message;
  auto& [child, range] = *spawned;
  output::Output output(std::move(child.out), std::move(child.err));

  uint64_t limit = std::min(timeout_secs, kLongestLimitSecs);
  auto deadline = clock::now() + std::chrono::seconds(limit);
  for (;;) {
    auto status = child.try_wait();
    if (status && status->known()) {
      // Whatever the hook left running goes with it. A daemon that escaped the stop and holds the
      // output costs the turn at most the grace; the hook is judged on what it wrote until then.
      range.stop();
      output.collect(output::kGrace);
      std::string_view out = unicode::trim(valid_or_empty(output.out()));
      if (!out.empty()) log_info(kTarget, "plugin hook {}: {}", event, out);
      if (status->code() == 0) return std::nullopt;
      std::string_view err = unicode::trim(valid_or_empty(output.err()));
      return std::string(err.empty() ? "exited with an error" : err);
    }
    // A status that is not known means the child could not be waited for: as good as stuck.
    if (status || clock::now() >= deadline) {
      range.stop();
      child.wait();
      output.collect(clock::Duration::zero());
      return fmt::format("ran past {}s and was stopped", timeout_secs);
    }
    clock::sleep_for(kPoll);
  }
}

std::vector<std::string> run_hooks(const settings::Settings& settings, const HookContext& context) {
  std::vector<std::tuple<std::string, std::string, uint64_t>> runs;
  for (const types::Plugin& plugin : folder::list(settings)) {
    if (!plugin.enabled) continue;
    for (const types::PluginHook& hook : plugin.hooks) {
      if (hook.event != context.event) continue;
      if (const auto* command = std::get_if<types::CommandHandler>(&hook.handler))
        runs.emplace_back(plugin.name, command->command, command->timeout_secs);
    }
  }
  std::vector<std::string> failures;
  for (const auto& [name, command, timeout_secs] : runs)
    if (auto failure = run_command(command, timeout_secs, context)) failures.push_back(name + ": " + *failure);
  return failures;
}

}  // namespace quorbelin::plugins::turn_hooks
