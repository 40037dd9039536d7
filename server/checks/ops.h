// Post-turn checks: when a project's checks run, one run per reply at a time, and the record a run
// leaves on its reply.
//
// A run starts at the end of a turn that changed files in a project whose checks are on
// (`worth_checking`, then the engine's `check_after_turn`), or when the person asks (`run_checks`).
// Either way it runs on a thread of its own holding a `Claim` on the reply, and `check_turn`
// publishes the reply's records: "running", then how it ended ("passed", "failed", "timedOut",
// "notRun"); or, when the person asked in a project without a check command, a single "notRun".
//
// What a run reaches of the engine is behind `CheckEngine`, so the rules here are tested without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "checks/run.h"
#include "settings/settings.h"
#include "threads/messages.h"
#include "threads/types.h"

namespace quorbelin::persistence {
class Store;
}

namespace quorbelin::checks::ops {

using threads::messages::MessageStatus;
using threads::messages::TurnChecks;

// How long a check may run, and how often it is asked whether it has ended. Fixed in the product
// (the time-out note says "5 minutes" whatever the limit); tests shorten them.
struct Limits {
  std::chrono::nanoseconds limit = std::chrono::seconds(300);
  std::chrono::nanoseconds poll = run::kPoll;
};

// The sentence a person's second request gets while a run for the same reply goes on.
inline constexpr std::string_view kStillRunning = "The checks are still running for this reply.";

// The replies whose check run is in progress, process-wide.
struct Running {
  std::mutex mutex;
  std::vector<std::string> ids;
};
extern Running RUNNING;

// One reply's place in RUNNING, from `claim` until the run ends (the guard is dropped).
class Claim {
 public:
  explicit Claim(std::string message_id) : id_(std::move(message_id)) {}
  Claim(Claim&& other) noexcept : id_(std::move(other.id_)), owns_(std::exchange(other.owns_, false)) {}
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  ~Claim();
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  bool owns_ = true;
};

// A claim on the reply, or none while a run for it is in progress.
std::optional<Claim> claim(std::string_view message_id);

// Whether a finished reply gets a run by itself: it completed, in a project's thread that is not a
// subagent's, and it touched files. Whether the project's checks are on is asked separately.
bool worth_checking(persistence::Store& store, std::string_view thread_id, std::string_view message_id,
                    MessageStatus status);

// The project's checks flag: its own entry in the settings, else "afterEveryTask".
bool enabled(persistence::Store& store, std::string_view project_id);

// The thread's project; none for an unknown thread or one without a project.
std::optional<std::string> project_of(persistence::Store& store, std::string_view thread_id);

// What a run needs to know of the reply it checks: how freely its thread's agent may act, and the
// files the reply changed (relative to the project).
struct Reply {
  threads::types::AccessMode access = threads::types::AccessMode::FullAccess;
  bool plan_mode = false;
  std::vector<std::string> files;
};

// Whether the agent of a thread like this needs the person's word for a command: supervised
// (and auto-accepting edits, which still asks for commands) and read-only plan mode.
bool commands_need_approval(const Reply& reply);

// What a run needs of the engine.
class CheckEngine {
 public:
  virtual ~CheckEngine() = default;
  // The reply's facts; the defaults (full access, no files) for an unknown reply.
  virtual Reply reply_of(std::string_view thread_id, std::string_view message_id) = 0;
  virtual std::optional<std::string> project_of(std::string_view thread_id) = 0;
  // The project's folder; an error when the settings list no such project.
  virtual Result<std::filesystem::path> project_root(std::string_view project_id) = 0;
  virtual settings::Settings settings() = 0;
  // Stores the record as the message's checks and announces it (checksRecorded).
  virtual void publish(std::string_view thread_id, std::string_view message_id, TurnChecks checks) = 0;
};

// One run for the reply, start to end: finds the command, publishes "running", runs it and
// publishes how it ended. `person_asked` runs even when the project's checks are off, and records
// why nothing ran when the project has no check command. A run that started itself after the turn
// of an agent that needs the person's word for commands does not run a command the reply
// redefined (it changed a file that defines it): the record says so, and the person's own
// request runs it.
void check_turn(CheckEngine& engine, std::string_view thread_id, std::string_view message_id, bool person_asked,
                const Limits& limits = {});

// The final record of a run that could be watched: status, tests, failures (at most 12), note and
// the output's end, with secrets the output shows redacted. `base` brings command, enabled and at.
TurnChecks outcome(const run::CheckRun& run, TurnChecks base);

// The stored form of a run's output: trailing white space dropped, and beyond 16,384 bytes its end
// behind a line that counts the lines left out. None when it is blank.
std::optional<std::string> stored_output(std::string_view output);

}  // namespace quorbelin::checks::ops
