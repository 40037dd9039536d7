#include "provider/claude/launch/launch.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

#include "agents/library.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "logging/core/log.h"
#include "logging/core/scrub.h"
#include "orchestration/turn/instructions/instructions.h"
#include "provider/claude/cli.h"
#include "provider/hooks.h"
#include "provider/mcp/relay.h"
#include "provider/mcp/wire.h"
#include "skills/skills.h"
#include "system/dirs.h"
#include "system/environment.h"
#include "system/fs.h"
#include "system/process.h"

namespace quorbelin::provider::claude::launch {

namespace stdfs = std::filesystem;
namespace relay = mcp::relay;
using types::AgentKind;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::provider::claude::launch";
// The tools whose calls Claude Code first asks the application about.
constexpr std::string_view kPermissionMatcher =
    "^(Bash|Edit|Write|MultiEdit|NotebookEdit|Read|Glob|Grep|LS|WebFetch|mcp__.*)$";
// A day: the person may take long to answer an approval card.
constexpr uint64_t kPermissionTimeout = 86400;

// Variables the shell environment file never carries: Claude Code's shell gets its own.
constexpr std::string_view kNotExported[] = {"ENV", "PATH", "SHELL", "BASH_ENV", "QUORBELIN_LOGIN_ENV"};

std::string path_text(const stdfs::path& path) { return utf8::make_valid(path.native()); }

// Whether the file holds exactly `text` (a missing or unreadable file does not).
bool holds(const stdfs::path& file, std::string_view text) {
  auto current = mcp::wire::read_file(file.string());
  return current && *current == text;
}

// Writes `text` through a temporary file and a rename unless the file holds it already.
Status write_if_changed(const stdfs::path& file, std::string_view text) {
  if (holds(file, text)) return {};
  return system::fs::write_private(file, text);
}

// Whether this process already holds `name` with exactly `value` as valid text.
bool own_value_is(const std::string& name, std::string_view value) {
  const char* own = std::getenv(name.c_str());
  return own && utf8::is_valid(own) && value == own;
}

// Whether a variable looks like it carries a credential: by its name, or by its value.
bool looks_secret(std::string_view name, std::string_view value) {
  if (logging::scrub::is_secret(name)) return true;
  std::string entry = fmt::format("{}={}", name, value);
  return logging::scrub::redact(entry) != entry;
}

stdfs::path shell_env_path() { return system::dirs::dirs().cache / "shell-env.sh"; }

// The appended system prompt, as an argument when it fits in one and through a private file when
// it does not; nothing when the file cannot be written.
std::vector<std::string> system_prompt_args(std::string text) {
  if (system::process::fits_argument(text)) return {"--append-system-prompt", std::move(text)};
  stdfs::path file = skills::cli_dir("claude") / "append-system-prompt.md";
  if (auto written = write_if_changed(file, text); !written) {
    log_warning(kTarget, "could not write Claude's system prompt: {}", written.error());
    return {};
  }
  return {"--append-system-prompt-file", path_text(file)};
}

}  // namespace

std::vector<std::string> launch_args(const settings::Settings& settings,
                                     std::span<const plugins::agent_hooks::AgentHook> hooks) {
  std::vector<std::string> args{"--system-prompt-snapshot", "off"};
  auto prompt = system_prompt_args(orchestration::turn::instructions::agent_instructions(settings, AgentKind::Claude));
  args.insert(args.end(), prompt.begin(), prompt.end());

  auto folder = skills::sync(settings, "claude");
  if (!folder) return args;
  stdfs::path file = *folder / "hooks" / "hooks.json";
  Json object = hooks::hooks_json(hooks, AgentKind::Claude);
  auto events = object.find("hooks");
  if (events != object.end() && events->is_object() && !events->empty()) {
    std::string text = object.dump(2, ' ', false, Json::error_handler_t::replace);
    if (auto written = write_if_changed(file, text); !written)
      log_warning(kTarget, "could not write Claude's plugin hooks: {}", written.error());
  } else {
    std::error_code ignored;
    stdfs::remove(file, ignored);
  }
  args.push_back("--plugin-dir");
  args.push_back(path_text(*folder));
  return args;
}

Result<std::vector<std::string>> permission_args() {
  // A relay that is still starting gets a short wait; without it the turn does not start unchecked.
  if (!relay::wait_ready() || !relay::relay_endpoint()) {
    log_warning(kTarget, "Quorbelin's permission relay is not running, so Claude Code was not started");
    return fail(std::string(relay::kNotInstalled));
  }
  auto command = hooks::quorbelin_command(AgentKind::Claude, {"--permission-hook", "claude"});
  if (!command) {
    log_warning(kTarget, "Quorbelin could not find its own executable for Claude Code's permission hook");
    return fail(std::string(relay::kNotInstalled));
  }
  return std::vector<std::string>{"--settings", permission_settings(*command)};
}

std::string permission_settings(std::string_view command) {
  // Members in name order, as in every JSON the application hands to Claude Code.
  Json hook = Json::object();
  hook["command"] = command;
  hook["timeout"] = kPermissionTimeout;
  hook["type"] = "command";
  Json group = Json::object();
  group["hooks"] = Json::array({std::move(hook)});
  group["matcher"] = kPermissionMatcher;
  Json settings = Json::object();
  settings["hooks"] = Json::object({{"PreToolUse", Json::array({std::move(group)})}});
  return json::write(settings);
}

std::vector<std::string> agents_args(std::span<const agents::Agent> agents, std::string_view root) {
  if (agents.empty()) return {};
  std::vector<std::string> known;
  for (auto& model : cli::models()) known.push_back(std::move(model.id));

  std::map<std::string, Json> entries;  // by name; a later agent of the same name wins
  for (const auto& agent : agents) {
    Json entry = Json::object();
    entry["description"] = agent.description ? *agent.description : agent.title ? *agent.title : agent.name;
    if (agent.model) {
      std::string_view full = *agent.model;
      std::string_view tail = full.substr(full.rfind('/') == std::string_view::npos ? 0 : full.rfind('/') + 1);
      auto match = std::ranges::find_if(known, [&](const std::string& id) { return id == full || id == tail; });
      if (match != known.end()) entry["model"] = *match;
    }
    entry["prompt"] = std::string(unicode::trim(agent.body));
    entries[agent.name] = std::move(entry);
  }
  Json object = Json::object();
  for (auto& [name, entry] : entries) object[name] = std::move(entry);

  auto file = agents::launch_file("claude", root, "agents.json", json::write(object));
  if (!file) {
    log_warning(kTarget, "failed to hand Claude the custom agents: {}", file.error());
    return {};
  }
  return {"--agents", path_text(*file)};
}

std::vector<std::pair<std::string, std::string>> launch_env(uint64_t compact_window) {
  std::vector<std::pair<std::string, std::string>> env{{"ENABLE_CLAUDEAI_MCP_SERVERS", "false"},
                                                       {"CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"}};
  if (compact_window != 0) env.emplace_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(compact_window));
  auto login = system::environment::login_env();
  auto secrets = split_login_env(*login).secrets;
  env.insert(env.end(), std::make_move_iterator(secrets.begin()), std::make_move_iterator(secrets.end()));
  return env;
}

LoginEnv split_login_env(const std::vector<std::pair<std::string, std::string>>& login) {
  LoginEnv out;
  for (const auto& [name, value] : login) {
    if (std::ranges::find(kNotExported, name) != std::end(kNotExported)) continue;
    if (own_value_is(name, value)) continue;
    // The file is a script that Claude Code's shell sources: a name that is not a plain shell
    // identifier could run a command there.
    if (!system::environment::is_name(name)) {
      log_debug(kTarget, "left the login variable \"{}\" out of Claude's shell environment", name);
      continue;
    }
    if (looks_secret(name, value)) {
      out.secrets.emplace_back(name, value);
      continue;
    }
    out.file_text += fmt::format("export {}={}\n", name, hooks::single_quoted(value));
  }
  return out;
}

std::optional<stdfs::path> write_shell_env(std::string_view text, const stdfs::path& file) {
  if (text.empty()) return std::nullopt;
  if (auto written = write_if_changed(file, text); !written) {
    log_warning(kTarget, "could not write the shell environment for Claude: {}", written.error());
    return std::nullopt;
  }
  return file;
}

std::optional<stdfs::path> shell_env_file() {
  auto login = system::environment::login_env();
  return write_shell_env(split_login_env(*login).file_text, shell_env_path());
}

}  // namespace quorbelin::provider::claude::launch
