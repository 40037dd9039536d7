#include "orchestration/runner.h"

#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "orchestration/turn/process.h"
#include "provider/api/turn.h"
#include "provider/claude/input.h"
// Codex: the interrupt and goal-pause requests.
#include "provider/codex/input.h"
#include "system/reaper.h"
#include "system/scope.h"
#include "workspace/git.h"

namespace quorbelin::orchestration {

namespace process = turn::process;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::orchestration::turn::runner";
constexpr std::string_view kStillStarting = "This chat is still starting its turn; send again in a moment";
constexpr std::string_view kClosing = "Quorbelin is closing, so no agent is started";
constexpr std::string_view kStillBusy = "This chat's agent is still working on a reply; stop it before starting another";

// Runs `work` on a detached thread; a system that refuses one gets it run here instead, so a stop
// is late rather than lost.
template <class F>
void in_background(F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
  } catch (const std::system_error& e) {
    log_warning(kTarget, "could not start a thread, stopping on this one: {}", e.what());
    work();
  }
}

// After `delay`, terminates the process group (SIGTERM, then SIGKILL after the grace unless the
// turn ended) and stops the scope unit the process runs in.
void end_process(uint32_t pid, std::string mark, Flag ended, std::optional<std::string> scope,
                 std::chrono::milliseconds delay, std::chrono::milliseconds grace) {
  in_background([=] {
    if (delay.count() > 0) clock::sleep_for(delay);
    process::terminate(pid, mark, ended, grace);
    // Its outcome does not matter: the signals above end the process either way.
    if (scope) system::scope::systemctl({"stop", "--no-block", *scope});
  });
}

}  // namespace

// ---- stop lines -------------------------------------------------------------------------------

StopLines StopLines::providers() {
  return StopLines{
      .interrupt = [](AgentKind kind, std::optional<std::string_view> conversation,
                      std::optional<std::string_view> agent_turn) -> std::optional<std::string> {
        // Claude Code: its interrupt control request.
        if (kind == AgentKind::Claude) return provider::claude::input::interrupt();
        // Codex: the interrupt request of its running turn, which needs both of Codex's ids.
        if (kind == AgentKind::Codex && conversation && agent_turn)
          return provider::codex::input::interrupt(*conversation, *agent_turn);
        return std::nullopt;
      },
      // Codex: pausing the thread's goal, so that Codex does not take it up again after the stop.
      .goal_pause = [](std::string_view conversation) -> std::optional<std::string> {
        return provider::codex::input::goal_pause(conversation);
      },
      .stop_task = [](std::string_view task_id) -> std::optional<std::string> {
        return provider::claude::input::stop_task(task_id);
      },
      .background_task = [](std::string_view tool_use_id, std::string_view request_id) -> std::optional<std::string> {
        return provider::claude::input::background_task(tool_use_id, request_id);
      },
  };
}

// ---- starting ---------------------------------------------------------------------------------

Result<Starting> Starting::claim(Runner& runner, std::string thread_id) {
  auto locked_starting = runner.starting.lock();
  if (!locked_starting->emplace(thread_id).second) return fail(std::string(kStillStarting));
  return Starting(std::move(thread_id), runner);
}

Starting::~Starting() {
  if (!runner) return;
  {
    auto locked_starting = runner->starting.lock();
    if (auto it = locked_starting->find(thread_id); it != locked_starting->end())
      locked_starting->erase(it);
  }
  auto locked_pending_stops = runner->pending_stops.lock();
  if (auto it = locked_pending_stops->find(thread_id); it != locked_pending_stops->end())
    locked_pending_stops->erase(it);
}

// ---- the registry -----------------------------------------------------------------------------

Status Runner::register_turn(const std::string& thread_id, RunningTurn entry, system::process::Child& child) {
  std::optional<RunningTurn> retired;
  bool busy = false, closing = false;
  {
    auto locked_turns = turns.lock();
    auto it = locked_turns->find(thread_id);
    if (closed.load()) {
      closing = true;
    } else if (it != locked_turns->end() && !it->second.idle->load()) {
      busy = true;
    } else {
      if (it != locked_turns->end()) {
        retired = std::move(it->second);
        locked_turns->erase(it);
      }
      locked_turns->insert_or_assign(thread_id, std::move(entry));
    }
  }
  if (busy || closing) {
    // The new process must not run unseen: nothing could stop it later.
    child.kill_group(SIGKILL);
    child.wait();
    if (closing) return fail(std::string(kClosing));
    log_warning(kTarget, "refused a second agent for a thread whose agent is still busy");
    return fail(std::string(kStillBusy));
  }
  if (retired) {
    retired->stop_requested->store(true);
    end_process(retired->pid, retired->mark, retired->ended, retired->scope, {}, delays.kill_grace);
  }
  return {};
}

bool Runner::is_running(std::string_view thread_id) {
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  return it != locked_turns->end() && !it->second.idle->load();
}

bool Runner::is_starting(std::string_view thread_id) {
  auto locked_starting = starting.lock();
  return locked_starting->contains(thread_id);
}

std::vector<std::string> Runner::running() {
  auto locked_turns = turns.lock();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : *locked_turns)
    if (!entry.idle->load()) ids.push_back(id);
  return ids;
}

std::vector<std::pair<std::string, std::shared_ptr<changes::attribution::Attribution>>> Runner::attributions() {
  auto locked_turns = turns.lock();
  std::vector<std::pair<std::string, std::shared_ptr<changes::attribution::Attribution>>> out;
  for (const auto& [id, entry] : *locked_turns)
    if (!entry.idle->load()) out.emplace_back(id, entry.attribution);
  return out;
}

// ---- stopping ---------------------------------------------------------------------------------

void Runner::stop_when_started(std::string_view thread_id) {
  // `starting` stays held while the stop is noted: a start that ends in between would otherwise
  // miss it and leave it for the thread's next start, which would then be stopped for nothing.
  auto locked_starting = starting.lock();
  if (!locked_starting->contains(thread_id)) return;
  auto locked_pending_stops = pending_stops.lock();
  locked_pending_stops->emplace(thread_id);
}

void Runner::cancel(std::string_view thread_id, std::optional<std::string> line) {
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end()) {
    stop_when_started(thread_id);
    return;
  }
  RunningTurn& entry = it->second;
  entry.stop_requested->store(true);
  bool written = line && process::write_line(*entry.input, *line);
  // The built-in agent takes the end of its input as the stop: its waits for approvals and tool
  // results end at once and it saves its session, in the time a stop line would be given.
  if (entry.kind == AgentKind::Api) written = close_input(*entry.input) || written;
  end_process(entry.pid, entry.mark, entry.ended, entry.scope, written ? delays.stop_line : std::chrono::milliseconds(0),
              delays.kill_grace);
}

void Runner::interrupt(std::string_view thread_id, std::optional<std::string> conversation,
                       std::optional<std::string> line) {
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end()) {
    stop_when_started(thread_id);
    return;
  }
  RunningTurn& entry = it->second;
  std::optional<std::string> agent_turn = entry.agent_turn_id->with([](auto& id) { return id; });
  std::optional<std::string> stop_line;
  if (!entry.idle->load()) {
    if (entry.kind == AgentKind::Claude)
      stop_line = lines.interrupt(entry.kind, conversation, agent_turn);
    else if (entry.kind == AgentKind::Codex && conversation && agent_turn)
      stop_line = lines.interrupt(entry.kind, conversation, agent_turn);
  }
  if (!stop_line) {
    locked_turns.unlock();
    cancel(thread_id, std::move(line));
    return;
  }
  entry.stop_requested->store(true);
  if (line) process::write_line(*entry.input, *line);
  uint64_t number = entry.interrupts->requested.fetch_add(1) + 1;
  bool written = process::write_line(*entry.input, *stop_line);
  auto deadline = clock::now() + (written ? delays.interrupt_limit : std::chrono::milliseconds(0));
  in_background([ended = entry.ended, interrupts = entry.interrupts, number, pid = entry.pid, mark = entry.mark,
                 scope = entry.scope, deadline, delays = delays] {
    auto done = [&] { return ended->load() || interrupts->settled.load() >= number; };
    while (!done() && clock::now() < deadline) clock::sleep_for(delays.poll);
    if (done()) return;
    end_process(pid, mark, ended, scope, {}, delays.kill_grace);
  });
}

void Runner::retire_idle(std::string_view thread_id) {
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end()) return;
  if (!it->second.idle->load()) {
    it->second.retiring = true;  // the reply goes on; its agent is not kept afterwards
    return;
  }
  RunningTurn entry = std::move(it->second);
  locked_turns->erase(it);
  entry.stop_requested->store(true);
  end_process(entry.pid, entry.mark, entry.ended, entry.scope, {}, delays.kill_grace);
}

void Runner::retire_all_idle() {
  std::vector<std::string> ids;
  {
    auto locked_turns = turns.lock();
    for (const auto& [id, entry] : *locked_turns) ids.push_back(id);
  }
  for (const auto& id : ids) retire_idle(id);
}

void Runner::stop_all() {
  struct Agent {
    uint32_t pid;
    std::string mark;
    Flag ended;
    std::vector<system::processes::Process> started;
  };
  std::vector<Agent> agents;
  auto deadline = clock::now() + delays.exit_grace;
  {
    auto locked_turns = turns.lock();
    closed.store(true);
  }
  // A start under way either registers its agent before it returns, to be stopped below, or finds
  // the runner closed and ends the agent itself: either way it is done once its claim is gone.
  while (!starting.lock()->empty() && clock::now() < deadline) clock::sleep_for(delays.poll);
  {
    auto locked_turns = turns.lock();
    for (auto& [id, entry] : *locked_turns) {
      entry.closing->store(true);
      entry.stop_requested->store(true);
      agents.push_back({entry.pid, entry.mark, entry.ended, {}});
    }
  }
  for (auto& agent : agents) {
    agent.started = system::reaper::started_by(static_cast<int32_t>(agent.pid), agent.mark);
    process::signal_group(agent.pid, SIGTERM);
    system::reaper::signal_all(agent.started, SIGTERM);
  }
  auto all_ended = [&] { return std::all_of(agents.begin(), agents.end(), [](const auto& a) { return a.ended->load(); }); };
  deadline = clock::now() + delays.exit_grace;
  while (!all_ended() && clock::now() < deadline) clock::sleep_for(delays.poll);
  for (const auto& agent : agents) {
    if (!agent.ended->load()) process::signal_group(agent.pid, SIGKILL);
    system::reaper::signal_all(agent.started, SIGKILL);
    system::reaper::signal_all(system::reaper::started_by(static_cast<int32_t>(agent.pid), agent.mark), SIGKILL);
  }
}

// ---- subagents and background commands ---------------------------------------------------------

Status Runner::stop_subagent(std::string_view thread_id, std::string_view tool_id) {
  // A background command of the built-in agent is the application's own job: stopped here.
  if (auto was_running = jobs.stop_listed(thread_id, tool_id)) {
    if (*was_running) return {};
    return fail("This command has already finished");
  }
  // The line is written under the lock, so no other change to the running turns comes between.
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end() || it->second.ended->load()) return fail("This turn is no longer running");
  RunningTurn& entry = it->second;
  std::optional<std::string> line;
  entry.subagent_tasks->with([&](auto& tasks) {
    auto task = tasks.find(std::string(tool_id));
    if (task != tasks.end() && entry.kind == AgentKind::Claude && lines.stop_task) line = lines.stop_task(task->second);
  });
  if (!line) return fail("This subagent can't be stopped");
  if (!process::write_line(*entry.input, *line)) return fail("This turn no longer accepts input");
  return {};
}

void Runner::background_subagents(std::string_view thread_id, const std::vector<std::string>& tool_ids) {
  std::shared_ptr<process::Input> input;
  std::shared_ptr<Locked<std::map<std::string, std::promise<void>>>> waiters;
  {
    auto locked_turns = turns.lock();
    auto it = locked_turns->find(thread_id);
    if (it == locked_turns->end() || it->second.kind != AgentKind::Claude || it->second.stop_requested->load()) return;
    input = it->second.input;
    waiters = it->second.ack_waiters;
  }
  if (!lines.background_task) return;
  std::vector<std::future<void>> acks;
  auto deadline = std::chrono::steady_clock::now();
  for (const auto& tool_id : tool_ids) {
    std::string request_id = uuid::v4();
    auto line = lines.background_task(tool_id, request_id);
    if (!line) continue;
    std::promise<void> ack;
    auto acked = ack.get_future();
    waiters->with([&](auto& map) { map.insert_or_assign(request_id, std::move(ack)); });
    if (!process::write_line(*input, *line)) {
      waiters->with([&](auto& map) { map.erase(request_id); });
      continue;
    }
    deadline = std::chrono::steady_clock::now() + delays.ack_wait;
    acks.push_back(std::move(acked));
  }
  // An acknowledgement, a time-out and a request the turn dropped unanswered all end the wait alike:
  // the message is steered in either way. A late acknowledgement finds its entry and nobody waiting.
  for (auto& acked : acks) acked.wait_until(deadline);
}

void Runner::rebase_idle(std::string_view thread_id) {
  std::string root;
  Flag idle;
  std::shared_ptr<changes::attribution::Attribution> attribution;
  {
    auto locked_turns = turns.lock();
    auto it = locked_turns->find(thread_id);
    if (it == locked_turns->end() || !it->second.idle->load()) return;
    root = it->second.root;
    idle = it->second.idle;
    attribution = it->second.attribution;
  }
  auto changes = workspace::git::git_changes(root);
  std::vector<workspace::FileChange> now = changes ? std::move(*changes) : std::vector<workspace::FileChange>{};
  auto lock = attribution->lock();
  if (idle->load()) attribution->settle(now);
}

void Runner::set_compact_window(std::string_view thread_id, std::optional<uint64_t> window) {
  if (!window) return;
  auto locked_turns = turns.lock();
  auto it = locked_turns->find(thread_id);
  if (it == locked_turns->end() || it->second.kind != AgentKind::Api || it->second.idle->load()) return;
  turn::process::write_line(*it->second.input, provider::api::turn::compact_window_line(*window));
}

}  // namespace quorbelin::orchestration
