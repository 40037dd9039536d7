#include "orchestration/turn/test_agents.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orchestration/turn/process.h"
#include "system/processes.h"

namespace quorbelin::orchestration::testing {

namespace sp = system::process;
namespace process = turn::process;

FakeAgent::FakeAgent(std::string_view script) {
  sp::Command cmd("/bin/sh");
  cmd.append({"-c", script}).streams(sp::Stdio::Pipe, sp::Stdio::Pipe, sp::Stdio::Pipe).new_process_group();
  auto spawned = sp::spawn(cmd);
  if (!spawned) throw std::runtime_error("could not start a fake agent: " + spawned.error().message);
  child = std::move(*spawned);
  pid = static_cast<uint32_t>(child.pid());
}

FakeAgent::~FakeAgent() {
  process::signal_group(pid, SIGKILL);
  if (thread_.joinable()) thread_.join();
}

Status FakeAgent::enter(Runner& runner, std::string thread_id, AgentKind kind, bool idle,
                        std::optional<std::string> scope) {
  handles.idle->store(idle);
  if (auto input = process::AgentStdin::take(child, kind, thread_id)) *handles.input->lock() = std::move(*input);
  RunningTurn entry;
  static_cast<TurnHandles&>(entry) = handles;
  entry.root = "/";
  entry.scope = std::move(scope);
  entry.pid = pid;
  entry.kind = kind;
  TRY(runner.register_turn(thread_id, std::move(entry), child));
  thread_ = std::thread([this, &runner, id = std::move(thread_id)] { reader(&runner, id); });
  return {};
}

void FakeAgent::read() {
  if (auto input = process::AgentStdin::take(child, AgentKind::Claude, "")) *handles.input->lock() = std::move(*input);
  thread_ = std::thread([this] { reader(nullptr, ""); });
}

void FakeAgent::reader(Runner* runner, std::string thread_id) {
  std::string tail;
  std::thread errors([&, err = std::move(child.err)]() mutable {
    tail = process::read_stderr_tail(std::move(err), logging::Source::agent(AgentKind::Claude, pid, thread_id, {}));
  });
  auto lines = process::output_reader(child.out.get());
  while (auto line = process::next_line(lines)) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(*line));
    changed_.notify_all();
  }
  errors.join();
  auto status = child.wait();
  // What the end of a turn does: the turn is over, and its own entry (never a newer one) goes.
  handles.ended->store(true);
  if (runner) {
    auto locked_turns = runner->turns.lock();
    auto it = locked_turns->find(thread_id);
    if (it != locked_turns->end() && it->second.ended == handles.ended) locked_turns->erase(it);
  }
  std::lock_guard lock(mutex_);
  status_ = status;
  tail_ = std::move(tail);
  done_ = true;
  changed_.notify_all();
}

bool FakeAgent::saw(std::string_view line, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end() || done_;
  }) && std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

std::vector<std::string> FakeAgent::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<sp::ExitStatus> FakeAgent::ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return done_; });
  return status_;
}

std::string FakeAgent::tail() {
  std::lock_guard lock(mutex_);
  return tail_;
}

bool group_gone(uint32_t pid, std::chrono::milliseconds limit) {
  return system::testing::eventually([&] { return !system::processes::group_alive(static_cast<int32_t>(pid)); }, limit);
}

FakeSystemctl::FakeSystemctl() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorbelin-systemctl-XXXXXX").string();
  folder_ = ::mkdtemp(pattern.data());
  std::string script = "#!/bin/sh\necho \"$*\" >> '" + folder_ + "/calls'\n";
  std::ofstream(folder_ + "/systemctl") << script;
  std::filesystem::permissions(folder_ + "/systemctl", std::filesystem::perms::owner_all);
  const char* path = ::getenv("PATH");
  old_path_ = path ? path : "";
  ::setenv("PATH", (folder_ + ":" + old_path_).c_str(), 1);
}

FakeSystemctl::~FakeSystemctl() {
  ::setenv("PATH", old_path_.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::vector<std::string> FakeSystemctl::calls() {
  std::ifstream in(folder_ + "/calls");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool FakeSystemctl::recorded(std::string_view line, std::chrono::milliseconds limit) {
  return system::testing::eventually(
      [&] {
        auto all = calls();
        return std::find(all.begin(), all.end(), line) != all.end();
      },
      limit);
}

}  // namespace quorbelin::orchestration::testing
