// Starting a turn: a person's message becomes a running agent process with everything it needs
// (its folder, its text with summoned agents, instructions, permission guards, hooks, a checkpoint
// of the project), a reply message, a registry entry and the turn's reader, standard-error and idle
// watchdog threads. Also the idle watchdog itself.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "import/sessions.h"
#include "logging/debug_log.h"
#include "logging/core/log.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/engine_context.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/runner.h"
#include "orchestration/turn/end.h"
#include "orchestration/turn/instructions/instructions.h"
#include "orchestration/turn/start.h"
#include "permissions/hook/hook.h"
#include "plugins/agent_hooks.h"
#include "plugins/folder.h"
#include "provider/claude/launch/launch.h"
#include "provider/hooks.h"
#include "provider/locate.h"
#include "provider/mcp/relay.h"
#include "provider/turn.h"
#include "skills/skills.h"
#include "system/fs.h"
#include "system/reaper.h"
#include "system/scope.h"
#include "system/time.h"
#include "threads/ops.h"
#include "workspace/git.h"

namespace quorbelin::orchestration {

namespace sp = system::process;
using logging::LogLevel;
using logging::debug_log::AGENT_LOG;
using threads::messages::Role;
using threads::types::GoalStatus;

namespace {

// The agent's launch folder after its copies of the enabled skills were brought up to date; none
// when they could not be, and the agent then runs without them.
std::optional<std::string> mirrored_skills(const settings::Settings& settings, std::string_view agent) {
  auto launch = skills::sync(settings, agent);
  if (!launch) return std::nullopt;
  return utf8::make_valid(launch->native());
}
std::optional<std::string> skills_paragraph(const settings::Settings& settings) {
  return skills::instructions(skills::enabled(skills::all(settings)));
}
std::string with_skill(const settings::Settings& settings, AgentKind kind, std::string text) {
  return skills::invocation_in(settings, kind, text).value_or(std::move(text));
}

// The instructions a turn of the kind carries (the Claude Code launcher adds its own).
std::optional<std::string> instructions_for(const settings::Settings& settings, AgentKind kind) {
  auto present = [](std::string text) { return text.empty() ? std::nullopt : std::optional(std::move(text)); };
  switch (kind) {
    case AgentKind::Claude:
      return std::nullopt;
    case AgentKind::Codex:
      return present(turn::instructions::agent_instructions(settings, kind));
    case AgentKind::Antigravity:
    case AgentKind::OpenCode:
      if (auto prompt = turn::instructions::system_prompt(settings, kind)) return std::string(*prompt);
      return std::nullopt;
    case AgentKind::Api: {
      std::string text = turn::instructions::agent_instructions(settings, kind);
      if (auto skills = skills_paragraph(settings)) text += (text.empty() ? "" : "\n\n") + *skills;
      return present(std::move(text));
    }
  }
  return std::nullopt;
}

std::optional<std::string> skills_dir_for(const settings::Settings& settings, AgentKind kind) {
  std::optional<std::string> mirror;
  if (kind == AgentKind::Codex) mirror = mirrored_skills(settings, "codex");
  if (kind == AgentKind::OpenCode) mirror = mirrored_skills(settings, "opencode");
  if (!mirror) return std::nullopt;
  return (std::filesystem::path(*mirror) / "skills").string();
}

// The folder the agent works in: the project's, or the chat's own private folder.
Result<std::string> root_of(EngineContext& engine, const threads::types::Thread& thread, const settings::Settings& settings) {
  if (thread.project_id) {
    auto project = std::find_if(settings.projects.begin(), settings.projects.end(),
                                [&](const projects::Project& p) { return p.id == *thread.project_id; });
    if (project == settings.projects.end()) return fail("Project not found");
    std::error_code ec;
    if (!std::filesystem::is_directory(project->path, ec))
      return fail(fmt::format("The {} project's folder, {}, no longer exists", project->name, project->path));
    return project->path;
  }
  // A chat's folder holds what the person and the agent wrote there: private, like the rest of the
  // data folder.
  auto folder = engine.calls.chat_folder(thread.id);
  if (!folder) return fail(fmt::format("{} is not a chat id", thread.id));
  TRY(system::fs::create_private_dirs(*folder));
  return folder->string();
}

// The start log line's text: the options, with values and prompts only by their length.
std::string start_line(const sp::Command& command, std::string_view root, const std::vector<std::string>& args,
                       bool resumed) {
  std::string text = fmt::format("{} in {}: {} {}", command.program, root, turn::start::launch_arguments(args),
                                 resumed ? "(resumed)" : "");
  return std::string(unicode::trim_end(text));
}

// Ends a child whose start failed after the spawn; nothing of it stays.
void discard(sp::Child& child) {
  child.kill_group(SIGKILL);
  child.wait();
  child.in.reset();
  child.out.reset();
  child.err.reset();
}

template <class F>
void detached(F&& work) {
  // Thread creation is treated as infallible here, as everywhere in the engine's turns: a system
  // that cannot start one more thread cannot run agents either.
  std::thread(std::forward<F>(work)).detach();
}

}  // namespace

Status Runner::start_turn(const std::shared_ptr<EngineContext>& engine, TurnRequest request) {
  const std::string thread_id = request.thread_id;
  auto claim = TRY(Starting::claim(*this, thread_id));
  retire_idle(thread_id);

  persistence::Store& store = engine->store;
  auto thread = store.thread(thread_id);
  if (!thread) return fail("Chat not found");

  // An imported conversation the agent has not seen goes first, as a transcript of the messages
  // before the person's newest one.
  std::optional<std::string> transcript;
  if (thread->context_pending) {
    const auto& messages = thread->messages;
    auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) { return m->role == Role::User; });
    size_t before = last_user == messages.rend() ? messages.size() : messages.size() - 1 - (last_user - messages.rbegin());
    transcript = import::sessions::transcript(std::span(messages.data(), before));
  }

  settings::Settings settings = store.settings();
  const std::string root = TRY(root_of(*engine, *thread, settings));

  std::optional<std::string> label;
  if (thread->project_id)
    for (auto it = thread->messages.rbegin(); it != thread->messages.rend(); ++it)
      if ((*it)->role == Role::User) {
        label = (*it)->id;
        break;
      }

  const AgentKind kind = thread->agent;
  std::string text = std::move(request.text);
  if (!request.prepared) {
    text = with_skill(settings, kind, std::move(text));
    auto [summoned, role] = engine->calls.summon_agents(thread_id, text, !thread->session_id.has_value());
    engine->calls.told_role(thread_id, role);
    text = std::move(summoned);
  }

  Turn turn;
  turn.thread_id = thread_id;
  turn.root = root;
  turn.prepared_text = text;
  turn.prompt = transcript ? *transcript + text : text;
  turn.attachments = std::move(request.attachments);
  turn.images = std::move(request.images);
  turn.instructions = instructions_for(settings, kind);
  turn.skills_dir = skills_dir_for(settings, kind);
  turn.guarded = permissions::decide::guarded(settings.permissions, thread->project_id);
  turn.hooks = plugins::agent_hooks::agent_hooks(plugins::folder::list(settings));
  if (kind == AgentKind::Claude || kind == AgentKind::Codex || kind == AgentKind::OpenCode)
    turn.agents = engine->calls.project_agents(thread->project_id);
  turn.session_id = thread->session_id;
  turn.model = thread->model;
  turn.vision_model = settings.vision_model;
  turn.effort = thread->effort;
  turn.compact_window = settings::effective_compact_window(settings.tokens, kind, thread->compact_window);
  turn.plan_mode = thread->plan_mode;
  turn.access_mode = thread->access_mode;
  turn.kind = kind;
  turn.opencode_major = provider::turn::major_version(kind);
  turn.engine = engine;
  // A working tree that cannot be listed gives the turn no baseline: every change counts as its own.
  turn.attribution = changes::attribution::Attribution::shared(workspace::git::git_changes(root).value_or(std::vector<workspace::FileChange>{}));
  // One token for the whole turn, issued before its arguments: the MCP proxies they name and the
  // permission hook speak for this turn, and only this turn, with it.
  namespace relay = provider::mcp::relay;
  bool hooked = kind == AgentKind::Claude || kind == AgentKind::Codex || kind == AgentKind::Antigravity;
  std::shared_ptr<relay::TurnToken> relay_token;
  if (kind != AgentKind::Api && (hooked ? relay::wait_ready() : relay::relay_ready()))
    relay_token = relay::issue_turn_token(std::string(thread_id), std::string(root));
  std::optional<std::string> relay_file;
  if (relay_token)
    if (auto file = relay_token->relay_file()) relay_file = file->string();
  provider::spec::TurnSpec spec = turn.spec();
  if (relay_file) spec.relay_file = *relay_file;

  // A turn whose permission checks cannot be installed does not start unchecked.
  TRY(provider::hooks::prepare(kind, spec));

  turn::end::plugin_hooks(engine, plugins::types::HookEvent::UserPromptSubmit, thread_id, root, kind, std::nullopt);
  if (label) changes::checkpoint::capture(root, thread_id, *label);

  std::vector<std::string> args = provider::turn::turn_args(kind, spec);
  if (kind == AgentKind::Claude) {
    namespace launch = provider::claude::launch;
    auto more = launch::launch_args(settings, turn.hooks);
    args.insert(args.end(), more.begin(), more.end());
    more = TRY(launch::permission_args());
    args.insert(args.end(), more.begin(), more.end());
    more = launch::agents_args(turn.agents, root);
    args.insert(args.end(), more.begin(), more.end());
  }
  std::vector<std::string> input = provider::turn::turn_input(kind, spec);
  sp::Command program = TRY(provider::locate::turn_command(kind, turn.opencode_major));
  auto [command, unit] = system::scope::in_scope(program, "agent", "5s");
  turn.scope = unit;
  // Marked, so that a stop reaches every process the agent starts, and tied to the engine's life.
  turn.mark = system::reaper::agent_mark();
  command.set_env(std::string(system::reaper::kMarkName), turn.mark).dies_with_parent();

  if (auto shell = provider::locate::agent_shell(kind)) command.set_env("SHELL", *shell);
  if (kind == AgentKind::Claude) {
    for (auto& [name, value] : provider::claude::launch::launch_env(turn.compact_window))
      command.set_env(std::move(name), std::move(value));
    if (auto file = provider::claude::launch::shell_env_file()) command.set_env("CLAUDE_ENV_FILE", file->string());
  }
  command.append(args);
  for (auto& [name, value] : provider::turn::turn_env(kind, spec)) command.set_env(std::move(name), std::move(value));
  permissions::hook::HookEnv hook = permissions::hook::env(kind, thread_id, root, relay_token);
  for (auto& [name, value] : hook.vars) command.set_env(std::move(name), std::move(value));

  command.dir(root)
      .streams(input.empty() ? sp::Stdio::Null : sp::Stdio::Pipe, sp::Stdio::Pipe, sp::Stdio::Pipe)
      .new_process_group();
  auto spawned = sp::spawn(command);
  if (!spawned) return fail(fmt::format("Failed to start agent: {}", spawned.error().message));
  sp::Child child = std::move(*spawned);
  const auto pid = static_cast<uint32_t>(child.pid());

  if (AGENT_LOG.admits(LogLevel::Info)) {
    AGENT_LOG.send(LogLevel::Info, "start", logging::Source::agent(kind, pid, thread_id, std::nullopt),
                   {logging::Body::Kind::Text, start_line(command, root, args, turn.session_id.has_value())});
    turn::end::log_cli_version(kind);
  }

  if (!child.out || !child.err) {
    discard(child);
    return fail("Agent output is unavailable");
  }
  if (transcript) {
    auto cleared = store.update_thread(thread_id, [](threads::types::Thread& t) { t.context_pending = false; });
    if (!cleared) {
      discard(child);
      return fail(cleared.error());
    }
  }

  std::future<std::string> tail = std::async(
      std::launch::async, [err = std::move(child.err), source = logging::Source::agent(kind, pid, thread_id, std::nullopt)]() mutable {
        return turn::process::read_stderr_tail(std::move(err), source);
      });
  if (auto writer = turn::process::AgentStdin::take(child, kind, thread_id)) *turn.input->lock() = std::move(*writer);
  for (const auto& line : input) turn::process::write_line(*turn.input, line);

  auto reply = turn::start::assistant_message();
  turn.message_id = reply.id;

  RunningTurn entry;
  static_cast<TurnHandles&>(entry) = turn;
  entry.root = root;
  entry.scope = turn.scope;
  entry.pid = pid;
  entry.kind = kind;
  entry.opencode_major = turn.opencode_major;
  entry.relay_token = hook.token ? hook.token : relay_token;
  TRY(register_turn(thread_id, std::move(entry), child));

  bool stop_now = false;
  {
    auto locked_pending_stops = pending_stops.lock();
    if (auto it = locked_pending_stops->find(thread_id); it != locked_pending_stops->end()) {
      locked_pending_stops->erase(it);
      stop_now = true;
    }
  }
  if (stop_now) cancel(thread_id);

  turn.publish(output::events::MessageStarted{std::move(reply)});

  // A goal paused by the last exit goes on with the Claude Code session that pursues it.
  if (kind == AgentKind::Claude && turn.session_id) {
    auto goal = store.with_thread(thread_id, [](const threads::types::Thread& t) { return t.goal; });
    if (goal && *goal && (*goal)->status == GoalStatus::Paused) {
      (*goal)->status = GoalStatus::Active;
      turn.publish(output::events::GoalUpdated{**goal});
    }
  }

  detached([watched = Watched{thread_id, engine, turn.ended, turn.idle}, tick = services.watch_tick,
            limit = services.idle_limit]() mutable { turn::start::watch(std::move(watched), tick, limit); });

  sp::Fd out = std::move(child.out);
  detached([read = services.read_output, turn = std::move(turn), child = std::move(child), out = std::move(out),
            tail = std::move(tail)]() mutable {
    if (read) read(std::move(turn), std::move(child), std::move(out), std::move(tail));
    else output::ingest::read::ingest(std::move(turn), std::move(child), std::move(out), std::move(tail));
  });
  return {};
}

}  // namespace quorbelin::orchestration

namespace quorbelin::orchestration::turn::start {

void watch(Watched watched, std::chrono::milliseconds tick, std::chrono::milliseconds limit) {
  // Looks at `ended` more often than the tick, so that the thread (and the engine it holds) goes
  // soon after its turn.
  constexpr auto kSlice = std::chrono::milliseconds(200);
  for (;;) {
    for (auto waited = std::chrono::milliseconds(0); waited < tick; waited += kSlice) {
      if (watched.ended->load()) return;
      clock::sleep_for(std::min(kSlice, tick - waited));
    }
    if (watched.ended->load()) return;
    if (!watched.idle->load()) continue;
    auto thread = watched.engine->store.thread(watched.thread_id);
    if (!thread) continue;
    auto busy = [&](const threads::types::Thread& t) {
      uint64_t finished = t.messages.empty() ? 0 : t.messages.back()->finished_at.value_or(0);
      uint64_t now = clock::wall_ms();
      if (now < finished || now - finished < static_cast<uint64_t>(limit.count())) return true;
      for (const auto& m : t.messages)
        for (const auto& task : m->background_tasks)
          if (task.status == threads::messages::TaskStatus::Running || task.status == threads::messages::TaskStatus::Waiting)
            return true;
      return false;
    };
    if (busy(*thread)) continue;
    watched.engine->runner.retire_idle(watched.thread_id);
    return;
  }
}

}  // namespace quorbelin::orchestration::turn::start
