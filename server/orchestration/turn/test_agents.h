// For tests: fake agent programs (small sh scripts) started through the real process layer as
// process-group leaders, entered into a real Runner, and read the way the output reader reads an
// agent: lines of standard output collected, the standard-error tail kept, and at the end of the
// output the exit status taken, `ended` set and the turn's own entry removed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orchestration/runner.h"
#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::orchestration::testing {

using namespace std::chrono_literals;

// The fake agents.
namespace script {
// Ignores SIGTERM (its children too) and goes on.
inline constexpr std::string_view kIgnoresTerm = "trap '' TERM\necho ready\nwhile :; do sleep 0.05; done";
// Writes back every line it reads.
inline constexpr std::string_view kEcho = "echo ready\nexec cat";
// Writes back every line it reads and ignores SIGTERM.
inline constexpr std::string_view kEchoIgnoringTerm = "trap '' TERM\necho ready\nexec cat";
// Never reads its input.
inline constexpr std::string_view kNeverReads = "echo ready\nexec sleep 1000";
// Closes its input at once.
inline constexpr std::string_view kClosesInput = "exec 0<&-\necho ready\nexec sleep 1000";
// Leaves two grandchildren in its group.
inline constexpr std::string_view kGrandchildren = "sleep 1000 &\nsleep 1000 &\necho ready\nwait";
}  // namespace script

// A fake agent process: /bin/sh -c SCRIPT, leading its own group, all three streams piped.
class FakeAgent {
 public:
  explicit FakeAgent(std::string_view script);
  // Kills what is left of its group and waits for the reader.
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Enters the agent into `runner` for `thread_id` with fresh handles (idle when asked), and starts
  // its output reader. The registration's answer.
  Status enter(Runner& runner, std::string thread_id, AgentKind kind = AgentKind::Claude, bool idle = false,
               std::optional<std::string> scope = std::nullopt);
  // Starts the reader without entering the agent anywhere (process-level tests).
  void read();

  // Waits until the agent printed `line`.
  bool saw(std::string_view line, std::chrono::milliseconds limit = system::testing::kStuck);
  std::vector<std::string> lines();
  // Waits for the end of its output and its exit (up to `limit`); the status.
  std::optional<system::process::ExitStatus> ended(std::chrono::milliseconds limit = system::testing::kStuck);
  // The standard-error tail, once ended.
  std::string tail();

  system::process::Child child;
  uint32_t pid = 0;
  TurnHandles handles;

 private:
  void reader(Runner* runner, std::string thread_id);
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<system::process::ExitStatus> status_;
  std::string tail_;
  bool done_ = false;
};

// Whether the process group led by `pid` is gone (waits up to `limit` for it to go).
bool group_gone(uint32_t pid, std::chrono::milliseconds limit = system::testing::kStuck);

// A fake "systemctl" first on PATH that records its arguments, one line per call.
class FakeSystemctl {
 public:
  FakeSystemctl();
  ~FakeSystemctl();
  std::vector<std::string> calls();
  // Waits until `line` was recorded (up to `limit`).
  bool recorded(std::string_view line, std::chrono::milliseconds limit = system::testing::kStuck);

 private:
  std::string folder_;
  std::string old_path_;
};

// Short waits for tests.
inline StopDelays short_delays() {
  return StopDelays{.stop_line = 100ms, .kill_grace = 400ms, .interrupt_limit = 400ms, .exit_grace = 400ms, .poll = 10ms};
}

// Short waits, but long enough for an echoing agent on a loaded machine to write back the stop or
// interrupt line before it is terminated.
inline StopDelays echo_delays() {
  StopDelays delays = short_delays();
  delays.stop_line = delays.interrupt_limit = 1500ms;
  return delays;
}

}  // namespace quorbelin::orchestration::testing
