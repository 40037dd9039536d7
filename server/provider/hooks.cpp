/*
 * Builds the hook settings that make the agent programs call back into the application, and the
 * text those call-backs print. Plug-in hooks are filtered per agent kind and turned into command
 * lines, then written as a Claude-format object, as Codex override texts or as an Antigravity
 * file. Codex needs a second step: a short-lived app server is asked for the hashes of the hooks
 * it was given, and the resulting trust text is cached by override list. `prepare` runs the same
 * installers before a turn, so the later call for the arguments normally finds the trust cached.
 */
#include "provider/hooks.h"

#include <fmt/format.h>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/utf8.h"
#include "logging/core/log.h"
#include "provider/antigravity/antigravity.h"
#include "provider/locate.h"
#include "provider/members.h"
#include "provider/mcp/relay.h"
#include "provider/mcp/wire.h"
#include "provider/toml_text.h"
#include "system/fs.h"
#include "threads/text.h"

namespace quorbelin::provider::hooks {

namespace {

namespace stdfs = std::filesystem;
namespace relay = mcp::relay;
using plugins::agent_hooks::BuiltinAction;
using plugins::agent_hooks::CommandAction;
using plugins::types::HookEvent;

constexpr std::string_view kTarget = "quorbelin_server::provider::hooks";
// Anchored at both ends, so a tool must match in full: "Bash" matches and "BashOutput" does not,
// while any name starting with "mcp__" does.
constexpr std::string_view kPermissionMatcher = "^(Bash|apply_patch|mcp__.*)$";
// In seconds, like a hook's `timeout_secs`: 24 hours, which leaves a person time to answer a
// permission question.
constexpr uint64_t kPermissionTimeout = 86400;

std::string cli_name(HookEvent event) {
  return std::string(json::display_name(event));
}

// Which events a kind's programs are given.
bool admitted(HookEvent event, AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude:
    case AgentKind::Codex:
      // This is a range test on the enum, so it depends on the order in which the events are
      // declared. An event inserted between the two ends is admitted for Claude and Codex without
      // a change here.
      return event >= HookEvent::SessionStart && event <= HookEvent::SubagentStop;
    case AgentKind::Antigravity:
      return event == HookEvent::SessionStart || event == HookEvent::PreToolUse ||
             event == HookEvent::PostToolUse;
    case AgentKind::Api:
      return event == HookEvent::PreToolUse || event == HookEvent::PostToolUse;
    case AgentKind::OpenCode:
      return false;
  }
  return false;
}

// Builds one inline TOML table. A timeout of 3 and the command "true" without a matcher give
// {hooks=[{type="command",timeout=3,command="true"}]}. Matcher and command go through
// `basic_string`, because quotes, backslashes or line ends in them would otherwise break the
// override.
std::string entry(std::optional<std::string_view> matcher, uint64_t timeout, std::string_view command) {
  std::string out = "{";
  if (matcher) out += "matcher=" + toml_text::basic_string(*matcher) + ",";
  out += fmt::format("hooks=[{{type=\"command\",timeout={},command={}}}]}}", timeout,
                     toml_text::basic_string(command));
  return out;
}

// The 64-bit FNV-1a hash: xor first, then multiply, wrapping on overflow. The bytes are read as
// unsigned so that those above 127 hash alike whether or not char is signed. It names folders
// here, so a change to it changes the folder names.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Trust texts by the exact override list, order included. The root and the Codex command are not
// part of the key, so a hit ignores both.
Locked<std::map<std::vector<std::string>, std::string>> TRUSTED;

}  // namespace

// A single-quoted shell word has no escape inside it, so an inner quote has to close the word, add
// an escaped quote and open it again: it's becomes 'it'\''s'.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string quorbelin_command_for(const stdfs::path& executable, AgentKind kind,
                                  const std::vector<std::string>& args) {
  // The command ends up in JSON and TOML, which both require UTF-8, while a file path may hold
  // arbitrary bytes.
  std::string out = single_quoted(utf8::make_valid(executable.native()));
  // The arguments are appended without quoting, so callers must pass plain words that hold no
  // spaces or shell characters.
  for (const auto& a : args) out += " " + a;
  // With "exec" the shell is replaced by the helper instead of staying as its parent.
  if (kind == AgentKind::Antigravity) out = "exec " + out;
  return out;
}

std::optional<std::string> quorbelin_command(AgentKind kind, const std::vector<std::string>& args) {
  auto exe = locate::own_executable();
  if (!exe) return std::nullopt;
  return quorbelin_command_for(*exe, kind, args);
}

std::optional<std::string> command_line(const AgentHook& hook, AgentKind kind) {
  // An action that is not a command of its own becomes the application's helper, which is told the
  // agent kind so it can answer in that kind's format.
  if (const auto* command = std::get_if<CommandAction>(&hook.action)) return command->command;
  return quorbelin_command(kind, {"--hook", "boundedWaits", std::string(json::json_name(kind))});
}

Json hooks_json(std::span<const AgentHook> hooks, AgentKind kind) {
  Json events = Json::object();
  for (const auto& hook : hooks) {
    if (!admitted(hook.event, kind)) continue;
    auto command = command_line(hook, kind);
    // A built-in hook is left out when the executable cannot be determined; hooks with their own
    // command are still written.
    if (!command) continue;
    Json group = Json::object();
    group["hooks"] =
        Json::array({Json{{"command", *command}, {"timeout", hook.timeout_secs}, {"type", "command"}}});
    if (hook.matcher) group["matcher"] = *hook.matcher;
    // The first push turns the new null entry into an array. Hooks for the same event keep the
    // order they were given in, each in a group of its own so that matchers stay separate.
    events[cli_name(hook.event)].push_back(std::move(group));
  }
  return Json{{"hooks", json::sorted(events)}};
}

// ---- Codex ------------------------------------------------------------------------------------------

std::optional<std::string> codex_trust(const std::vector<std::string>& overrides, std::string_view root,
                                       const system::process::Command& codex,
                                       std::chrono::milliseconds limit) {
  // A cached text returns before a process is started, which matters because a listing can take up
  // to the whole limit.
  if (auto cached = TRUSTED.with([&](auto& t) -> std::optional<std::string> {
        auto it = t.find(overrides);
        if (it == t.end()) return std::nullopt;
        return it->second;
      }))
    return cached;
  system::process::Command command = codex;
  command.arg("app-server");
  for (const auto& o : overrides) command.append({"-c", o});
  // Its own process group: whatever the listing starts goes with it.
  command.in(system::process::Stdio::Pipe)
      .out(system::process::Stdio::Pipe)
      .err(system::process::Stdio::Null);
  command.new_process_group();
  auto child = system::process::spawn(command);
  if (!child) return std::nullopt;
  Json init{
      {"id", 1},
      {"method", "initialize"},
      {"params", {{"clientInfo", {{"name", "quorbelin"}, {"title", "Quorbelin"}, {"version", "26.11.10"}}}}}};
  // All three messages are sent at once, without waiting for the answer to "initialize". The
  // reader later picks out the listing by its id, 2.
  std::string lines = json::write(init) + "\n" + json::write(Json{{"method", "initialized"}}) + "\n" +
                      json::write(Json{{"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", {root}}}}}) +
                      "\n";
  // The kill has to come before the wait: a server that is still running would otherwise keep the
  // wait from returning. The wait then reaps the child.
  auto end = [&] {
    child->kill_group(SIGKILL);
    child->wait();
  };
  if (!system::fs::send_all(child->in.get(), lines)) {
    end();
    return std::nullopt;
  }
  auto reply = std::make_shared<Locked<std::optional<Json>>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread reads from the descriptor owned by `child`, so `child` must stay alive until the
  // thread is joined.
  int out = child->out.get();
  std::thread reader([out, reply, done] {
    mcp::wire::Lines from(out);
    while (auto line = from.next(SIZE_MAX)) {
      auto value = json::parse(*line);
      if (!value || !value->is_object()) continue;
      auto id = value->find("id");
      // Notifications and the answer to id 1 also arrive on this stream and are passed over. The
      // loop ends at the listing or when the output ends.
      if (id != value->end() && id->is_number_integer() && id->get<int64_t>() == 2) {
        reply->with([&](auto& r) { r = std::move(*value); });
        break;
      }
    }
    done->store(true);
  });
  // The main thread checks every 10 milliseconds, so a server that hangs is left at the limit
  // rather than when it chooses to exit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The group is killed before the join because the reader may still be blocked on the pipe. Once
  // the writers are gone it sees the end of the output and finishes.
  end();
  reader.join();
  std::optional<Json> answer = reply->with([](auto& r) { return r; });
  if (!answer) return std::nullopt;
  // Points into `answer`, which must therefore outlive the loop below.
  const Json* data = nullptr;
  if (auto r = answer->find("result"); r != answer->end() && r->is_object())
    if (auto d = r->find("data"); d != r->end() && d->is_array()) data = &*d;
  if (!data) return std::nullopt;
  std::vector<std::string> pairs;
  for (const auto& element : *data) {
    // `contains` must come first: on a const object, the index operator may not be used with a
    // missing key.
    if (!element.is_object() || !element.contains("hooks") || !element["hooks"].is_array()) continue;
    for (const auto& hook : element["hooks"]) {
      if (!hook.is_object()) continue;
      // Trust goes just to the hooks that came in through the "-c" arguments. Hooks from other
      // sources, such as the person's own configuration, are passed over.
      if (hook.value("source", Json()) != "sessionFlags") continue;
      auto key = hook.find("key");
      auto hash = hook.find("currentHash");
      if (key == hook.end() || hash == hook.end() || !key->is_string() || !hash->is_string()) continue;
      // Key "pre:0" with hash "h0" becomes "pre:0"={trusted_hash="h0"}; both are escaped as TOML
      // strings.
      pairs.push_back(toml_text::basic_string(key->get<std::string>()) +
                      "={trusted_hash=" + toml_text::basic_string(hash->get<std::string>()) + "}");
    }
  }
  // An empty list counts as a failure and is not cached, so the next call asks Codex again.
  if (pairs.empty()) return std::nullopt;
  std::string trust = "hooks.state={";
  for (size_t i = 0; i < pairs.size(); ++i) trust += (i ? "," : "") + pairs[i];
  trust += "}";
  TRUSTED.with([&](auto& t) { t.insert_or_assign(overrides, trust); });
  return trust;
}

std::vector<std::string> codex_overrides(std::span<const AgentHook> hooks,
                                         std::string_view permission_command) {
  // A vector of pairs rather than a map keeps the events in the order they were first added, which
  // makes PreToolUse the first override. The order also matters to the trust cache, whose key is
  // the finished list.
  std::vector<std::pair<std::string, std::vector<std::string>>> events;
  auto add = [&](const std::string& event, std::string e) {
    for (auto& [name, entries] : events)
      if (name == event) return entries.push_back(std::move(e));
    events.emplace_back(event, std::vector<std::string>{std::move(e)});
  };
  add("PreToolUse", entry(kPermissionMatcher, kPermissionTimeout, permission_command));
  for (const auto& hook : hooks) {
    if (!admitted(hook.event, AgentKind::Codex)) continue;
    auto command = command_line(hook, AgentKind::Codex);
    if (!command) continue;
    std::optional<std::string> matcher;
    // The group makes the anchors cover every alternative. "Bash|Edit" becomes "^(?:Bash|Edit)$";
    // without the group, "^Bash|Edit$" would also match "BashOutput".
    if (hook.matcher) matcher = "^(?:" + *hook.matcher + ")$";
    add(cli_name(hook.event), entry(matcher, hook.timeout_secs, *command));
  }
  std::vector<std::string> overrides;
  for (const auto& [name, entries] : events) {
    std::string text = "hooks." + name + "=[";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    overrides.push_back(text + "]");
  }
  return overrides;
}

// Succeeds only when the relay is ready, the executable is known and Codex has listed the hooks.
// Each failure gives the same sentence to the caller, while the log tells the relay case from the
// listing case.
Result<std::vector<std::string>> codex_hooks(const spec::TurnSpec& spec) {
  auto permission = relay::wait_ready() ? quorbelin_command(AgentKind::Codex, {"--permission-hook", "codex"})
                                        : std::nullopt;
  if (!permission) {
    log_warning(
        kTarget,
        "Quorbelin's permission relay is not running, so Codex runs without Quorbelin's permission rules");
    return fail(std::string(relay::kNotInstalled));
  }
  std::vector<std::string> overrides = codex_overrides(spec.hooks, *permission);
  auto codex = locate::turn_command(AgentKind::Codex, spec.opencode_major);
  // The listing has to run before the overrides are moved into the arguments below, and it must
  // see the same texts, since the hashes belong to exactly these hooks.
  std::optional<std::string> trust = codex ? codex_trust(overrides, spec.root, *codex) : std::nullopt;
  if (!trust) {
    log_warning(
        kTarget,
        "Codex did not list Quorbelin's hooks, so deny rules are not enforced and plugin hooks do not run");
    return fail(std::string(relay::kNotInstalled));
  }
  std::vector<std::string> args;
  for (auto& o : overrides) {
    args.push_back("-c");
    args.push_back(std::move(o));
  }
  args.push_back("-c");
  args.push_back(std::move(*trust));
  return args;
}

// Drops the reason for a failure, so a caller that needs it must use `codex_hooks`.
std::vector<std::string> codex_args(const spec::TurnSpec& spec) {
  auto args = codex_hooks(spec);
  return args ? std::move(*args) : std::vector<std::string>{};
}

// ---- Antigravity --------------------------------------------------------------------------------------

std::string antigravity_file(const Json& hooks) {
  Json file = Json::object();
  const Json& events = hooks.at("hooks");
  // Events in ascending order of their names (the object is sorted already).
  for (auto it = events.begin(); it != events.end(); ++it) {
    std::string lower = it.key();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The count restarts for each event: two PreToolUse groups become "quorbelin-pretooluse-0" and
    // "quorbelin-pretooluse-1", so neither overwrites the other.
    size_t index = 0;
    for (const auto& group : it.value()) {
      Json value = Json::object();
      // The two tool events keep the whole group, matcher included. Other events hold the bare
      // list of commands, so a matcher on them is not written.
      if (it.key() == "PreToolUse" || it.key() == "PostToolUse")
        value[it.key()] = Json::array({group});
      else
        value[it.key()] = group.contains("hooks") ? group["hooks"] : Json::array();
      file[fmt::format("quorbelin-{}-{}", lower, index++)] = std::move(value);
    }
  }
  // Invalid UTF-8 is replaced in the output; the default handler would throw instead.
  return file.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<std::optional<stdfs::path>> antigravity_dir(const spec::TurnSpec& spec,
                                                   const stdfs::path& launch_dir) {
  Json hooks = hooks_json(spec.hooks, AgentKind::Antigravity);
  // Refers into `hooks`, so it is valid until `hooks` is assigned anew further down.
  Json& events = hooks["hooks"];
  if (spec.instructions && !threads::text::trim(*spec.instructions).empty()) {
    auto prompt = quorbelin_command(AgentKind::Antigravity, {"--system-prompt-hook"});
    if (!prompt) return fail(std::string(relay::kNotInstalled));
    Json group{{"hooks", Json::array({Json{{"command", *prompt}, {"type", "command"}}})}};
    // Indexing creates a null entry when the event has no hooks yet, and inserting into null
    // throws, hence the check for an array. The prompt step goes in front of the plug-in hooks.
    Json& list = events["SessionStart"];
    if (!list.is_array()) list = Json::array();
    list.insert(list.begin(), std::move(group));
  }
  if (!relay::wait_ready() || !relay::relay_endpoint()) {
    log_warning(kTarget,
                "Quorbelin's permission relay is not running, so Antigravity runs without Quorbelin's "
                "permission rules");
    return fail(std::string(relay::kNotInstalled));
  }
  auto permission = quorbelin_command(AgentKind::Antigravity, {"--permission-hook", "antigravity"});
  if (!permission) return fail(std::string(relay::kNotInstalled));
  Json group{
      {"hooks",
       Json::array({Json{{"command", *permission}, {"timeout", kPermissionTimeout}, {"type", "command"}}})},
      {"matcher", "*"}};
  // The permission check is placed ahead of the plug-in hooks for the same event.
  Json& pre = events["PreToolUse"];
  if (!pre.is_array()) pre = Json::array();
  pre.insert(pre.begin(), std::move(group));
  // Sorted again because SessionStart or PreToolUse may just have been added, and
  // `antigravity_file` relies on the order. `events` must not be used after this line.
  hooks = Json{{"hooks", json::sorted(events)}};

  std::string text = antigravity_file(hooks);
  // The name follows from the text: equal hooks share a folder, and changed hooks get another one
  // instead of rewriting the file an earlier turn was started with.
  stdfs::path folder = launch_dir / fmt::format("{:016x}", fnv1a(text));
  stdfs::path file = folder / ".agents" / "hooks.json";
  // The file is compared in full, so a missing, cut-off or altered one is written again.
  if (mcp::wire::read_file(file.string()) == text) return folder;
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (ec || !system::fs::write_private(file, text)) {
    log_warning(kTarget, "could not write Antigravity's hooks file {}", file.string());
    return fail(std::string(relay::kNotInstalled));
  }
  return folder;
}

std::vector<std::pair<std::string, std::string>> antigravity_env(const spec::TurnSpec& spec) {
  // The same blank test as in `antigravity_dir`: the prompt hook is installed and its variable set
  // under one condition, so the two must change together.
  if (!spec.instructions || threads::text::trim(*spec.instructions).empty()) return {};
  return {{"QUORBELIN_SYSTEM_PROMPT", std::string(*spec.instructions)}};
}

// ---- turn start ---------------------------------------------------------------------------------------

Status prepare(AgentKind kind, const spec::TurnSpec& spec) {
  switch (kind) {
    case AgentKind::Claude:
      if (!relay::wait_ready()) return fail(std::string(relay::kNotInstalled));
      return {};
    case AgentKind::Codex:
      // Just the success counts here and the arguments are discarded; the listing stays cached for
      // the call that builds the real command.
      TRY(codex_hooks(spec));
      return {};
    case AgentKind::Antigravity:
      // The prompt rides on the command line: one too long for it must not get as far as a spawn.
      TRY(antigravity::fits(spec));
      TRY(antigravity_dir(spec, antigravity::launch_dir()));
      return {};
    case AgentKind::OpenCode:
    case AgentKind::Api:
      return {};
  }
  return {};
}

// ---- helper pieces ------------------------------------------------------------------------------------

int run_prompt_hook() {
  // Set through `antigravity_env`. When it is missing, blank or not valid UTF-8, the helper prints
  // an empty object, so no step is injected.
  const char* value = std::getenv("QUORBELIN_SYSTEM_PROMPT");
  std::string out = "{}";
  if (value && utf8::is_valid(value) && !threads::text::trim(value).empty())
    out = json::write(
        Json{{"injectSteps", Json::array({Json{{"systemMessage", {{"systemMessage", value}}}}})}});
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Antigravity is told of a let-through explicitly, while the other kinds get empty text for it. A
// refusal always carries its reason.
std::string answer(AgentKind kind, const std::optional<std::string>& reason) {
  if (kind == AgentKind::Antigravity) {
    if (!reason) return R"({"decision":"allow"})";
    return json::write(Json{{"decision", "deny"}, {"reason", *reason}});
  }
  if (!reason) return "";
  return json::write(Json{{"hookSpecificOutput",
                           {{"hookEventName", "PreToolUse"},
                            {"permissionDecision", "deny"},
                            {"permissionDecisionReason", *reason}}}});
}

std::optional<std::string> shell_command(const Json& input) {
  if (!input.is_object()) return std::nullopt;
  if (auto ti = input.find("tool_input"); ti != input.end() && ti->is_object()) {
    if (auto c = ti->find("command"); c != ti->end()) {
      // A list of words is joined into one shell line with each word quoted, so a word with spaces
      // stays one word. Parts that are not strings are skipped, and an empty list gives an empty
      // command rather than nothing.
      if (c->is_array()) {
        std::string out;
        bool first = true;
        for (const auto& part : *c) {
          if (!part.is_string()) continue;
          if (!first) out += " ";
          out += single_quoted(part.get<std::string>());
          first = false;
        }
        return out;
      }
      if (c->is_string()) return c->get<std::string>();
    }
  }
  // Tried when "tool_input" held no usable command. The first of the three keys with a string
  // value wins.
  if (auto tc = input.find("toolCall"); tc != input.end() && tc->is_object())
    if (auto args = tc->find("args"); args != tc->end() && args->is_object())
      for (const char* key : {"CommandLine", "command", "cmd"})
        if (auto v = args->find(key); v != args->end() && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace quorbelin::provider::hooks
