// The self-update's shared record and its one operation that does the work. `Updates` keeps the
// current update state, the notes of the release last offered and when the last check started,
// each behind a lock of its own held only for a copy or a replacement. `check` fetches the manifest,
// decides, and on a build that can install downloads, verifies and installs the release, reporting
// every step through `set`, which sends "update-status" to the windows.
//
// At most one check runs at a time. A person's request that arrives while a check runs is never
// lost: the running check reports it, or runs once more for it before it lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/codec.h"
#include "updates/origin.h"

namespace quorbelin::desktop::updates {

struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
  std::string version;
};
struct Downloading {
  std::string version;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
};
struct Ready {
  std::string version;
};
struct Failed {
  std::string message;
};
using UpdateState = std::variant<Idle, Checking, UpToDate, Available, Downloading, Ready, Failed>;

struct UpdateStatus {
  std::string current_version;
  bool can_install = false;
  UpdateState state;
  std::optional<std::string> notes;
};

struct Busy {
  uint64_t running = 0;
};
struct NothingReady {};
struct Restarting {};
using RestartResult = std::variant<Busy, NothingReady, Restarting>;

// What the update machinery reaches of the application: where updates come from, the windows'
// event, the engine's count of running turns and the shell's restart.
struct App {
  Origin origin;
  std::function<void(const UpdateStatus&)> emit;
  std::function<size_t()> running_turns;
  std::function<void()> request_restart;
  // The time limits of the two requests: the manifest, and the whole download.
  std::chrono::milliseconds manifest_limit = std::chrono::seconds(30);
  std::chrono::milliseconds download_limit = std::chrono::seconds(1800);
};

class Updates {
 public:
  using Time = std::chrono::system_clock::time_point;

  std::optional<UpdateState> state() const;
  void set(const App& app, UpdateState state);
  UpdateStatus status(const App& app) const;
  std::optional<Time> last_check() const;
  RestartResult restart(const App& app, bool force);
  // Blocks until the check is over; reports only through `set` and the log. Exceptions other than
  // the library's own end it with the flags cleared, and go on to the caller.
  void check(const App& app, bool user_asked);

 private:
  void pass(const App& app);
  void fail_before_decision(const App& app, const std::string& message);
  void fail_after_decision(const App& app, const std::string& version, const std::string& message);
  void set_notes(std::optional<std::string> notes);

  mutable std::mutex state_mutex_;
  std::optional<UpdateState> state_;
  mutable std::mutex notes_mutex_;
  std::optional<std::string> notes_;
  mutable std::mutex last_check_mutex_;
  std::optional<Time> last_check_;
  std::atomic<bool> running_{false};
  std::atomic<bool> user_asked_{false};
};

// A download reports its progress a hundred times, or once a MiB when its length is unknown.
inline constexpr uint64_t kUnknownLengthStep = 1024 * 1024;

}  // namespace quorbelin::desktop::updates

QUORBELIN_RECORD_DECL(quorbelin::desktop::updates::UpdateState);
QUORBELIN_RECORD_DECL(quorbelin::desktop::updates::UpdateStatus);
QUORBELIN_RECORD_DECL(quorbelin::desktop::updates::RestartResult);
