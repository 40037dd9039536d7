// The built-in agent's shell commands, run by the application as jobs: "bash" runs a command line
// in the project folder and waits for it up to a time limit, moving it to the background when it
// takes longer (or at once when asked); "job_output", "job_list" and "job_kill" read, list and stop
// the thread's jobs. A job that went to the background is shown in its reply as a background task,
// with a started event when it is listed and one ended event.
//
// Every job of the application lives in one registry (`Jobs`, held by the turn runner), keyed by
// ids 1, 2, 3... in the order the jobs started. A job runs in a process group (and systemd scope
// when scopes are on) of its own; two reader threads collect its standard output and error into
// one bounded buffer, and a watcher thread waits for its end. Jobs are not tied to a turn: a
// background job goes on after the reply ends, and keeps its output readable for the life of the
// process.
//
// Locks: the registry's map lock may be held while a job's own lock is taken, never the other way
// round. A job publishes its events under its own lock, so its started event always precedes its
// ended event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/locked.h"
#include "base/result.h"
#include "orchestration/output/events/events.h"
#include "system/contained.h"
#include "threads/messages.h"

namespace quorbelin::orchestration {
struct EngineContext;
}

namespace quorbelin::orchestration::tasks::jobs {

using output::events::AgentEvent;
using threads::messages::BackgroundTask;
using threads::messages::TaskStatus;

// Stores, logs and sends one event of the thread (the engine's publish). A job may outlive the
// call that started it, so this must stay callable for as long as jobs run.
using Publish = std::function<void(std::string_view thread_id, AgentEvent event)>;

// True once the turn that made the call was stopped or its agent ended.
using Stopped = std::function<bool()>;

// Who made a tool call.
struct Origin {
  std::string thread_id;
  std::string message_id;  // the reply the call belongs to; where a backgrounded job is listed
  std::string call_id;     // the tool call's id (may be empty); the job's background task's toolId
  std::string root;        // the project folder, where "bash" runs its command
};

// The waits of the jobs. Fixed in the product; tests shorten them.
struct Delays {
  std::chrono::milliseconds poll{50};         // how often a wait looks again
  std::chrono::milliseconds drain{1000};      // how long a finished command's output may still come
  std::chrono::milliseconds exit_wait{3200};  // how long the stop at exit waits for jobs to end
  std::chrono::milliseconds kill_grace{3000};  // between a job's stop and the SIGKILL of its group
};

// A job's output and how it stands, guarded by the job's lock.
struct State {
  enum class Run : uint8_t { Signalled = 0, Exited = 1, Running = 2 };  // Signalled: also a failed wait

  std::string buffer;  // standard output and error interleaved as they arrived, bounded
  std::optional<std::string> listed_in;  // the reply in which the job is shown as a background task
  Run run = Run::Running;
  int32_t code = 0;       // the exit code once Exited
  uint64_t dropped = 0;   // bytes cut from the front of the buffer
  uint64_t read_mark = 0;  // offset, counting dropped bytes, up to which output was handed out
  bool stop_requested = false;
  bool ended_published = false;
  uint8_t open_readers = 2;

  bool running() const { return run == Run::Running; }
  // The output not handed out yet, as text: led by "[N earlier bytes were dropped]\n" when some
  // of it was cut unread. While the job runs, a character whose bytes have not all arrived is
  // left for the next read.
  std::string take_new();
  // Appends output, cutting the buffer back to its last 1,000,000 bytes once it grows beyond
  // 2,000,000.
  void append(std::string_view bytes);
};

struct Job {
  std::string id;
  std::string thread_id;
  std::string call_id;
  std::string command;
  system::contained::Range range;
  uint64_t started_at = 0;  // ms since the epoch
  Publish publish;
  std::chrono::milliseconds kill_grace{3000};

  std::mutex mutex;
  std::condition_variable changed;  // output arrived, a reader ended or the process ended
  State state;

  // The job as a background task of its reply.
  BackgroundTask task(TaskStatus status) const;
  // Asks a running job to stop (returns at once); false when it had ended already.
  bool stop();
  // Shows the job as a background task of the message; a job that has ended gets its end too.
  void list(const std::string& message_id);
  // Publishes the job's end once, when it is listed. Called with the job's lock held.
  void end();
};

// How long "bash" waits in the foreground, in seconds: "timeout", 120 when missing or not a
// non-negative whole number, at least 1 and at most 600.
uint64_t foreground_secs(const Json& arguments);
// How long "job_output" may wait for the job to end, in milliseconds: "timeout_ms", 30000 when
// missing or not a non-negative whole number, at most 600000.
uint64_t wait_ms(const Json& arguments);

class Jobs {
 public:
  explicit Jobs(Delays delays = {}) : delays(delays) {}
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Carries out one of the four tools for `origin`: the text to answer the agent with, or the
  // error text.
  Result<std::string> call(const Publish& publish, const Origin& origin, std::string_view tool,
                           const Json& arguments, const Stopped& stopped);

  // Stops the thread's job that the tool call started: none when there is no such job, else
  // whether it was still running.
  std::optional<bool> stop_listed(std::string_view thread_id, std::string_view tool_id);

  // Stops every job, waits a little for them to end and publishes every listed job's end
  // (application exit).
  void stop_all();

  // The job of that id, of whichever thread; none when there is no such job.
  std::shared_ptr<Job> job(std::string_view id);

  const Delays delays;

 private:
  Result<std::string> bash(const Publish& publish, const Origin& origin, const Json& arguments,
                           const Stopped& stopped);
  Result<std::string> output(const Origin& origin, const Json& arguments, const Stopped& stopped);
  std::string list(const Origin& origin);
  Result<std::shared_ptr<Job>> find(const Origin& origin, const Json& arguments);

  Locked<std::map<std::string, std::shared_ptr<Job>, std::less<>>> jobs_;
  std::atomic<uint64_t> counter_{0};
};

// The four tools on the engine's registry, publishing through the engine, which the jobs hold only
// weakly.
Result<std::string> call(const std::shared_ptr<EngineContext>& engine, const Origin& origin, std::string_view tool,
                         const Json& arguments, const Stopped& stopped);

}  // namespace quorbelin::orchestration::tasks::jobs
