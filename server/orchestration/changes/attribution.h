// Which running turn made a watched file change. Every tool call of a turn opens a time range from
// its start to one second after its end (the grace for changes the watcher sees late); a change
// belongs to a turn when one of its ranges covers the moment the watcher saw the change and the
// tool could have changed that file. A call that names the file outranks one that merely could
// have changed it, and a change several turns could equally have made belongs to none of them.
//
//   auto record = Attribution::shared(git_changes);          // when the turn starts
//   auto touched = attribution::feed(*record, event);         // each tool event of the reply
//   { auto lock = record->lock(); paths = record->settle(git_changes); }  // at each reply's end
//
// A record is shared by the running turn, the reader of its reply and the project watcher's
// thread; each holds `lock()` around every call, never two records' locks at once, and never the
// store's lock under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orchestration/output/events/events.h"
#include "threads/messages.h"
#include "watch/watcher.h"
#include "workspace/types.h"

namespace quorbelin::orchestration::changes::attribution {

using Instant = watch::Instant;
using workspace::FileChange;

// The clocks a record reads: the monotonic one of the watcher's instants, and the wall clock in
// milliseconds since the Unix epoch (negative before it) that tool calls' start times use.
struct Clocks {
  std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<int64_t()> wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

// What a tool call may change: exactly the listed paths (none for an empty list), or any file (a
// text, normally the call's summary, that may name some).
struct Reach {
  enum class Kind { Paths, Text };
  Kind kind = Kind::Text;
  std::vector<std::string> paths;
  std::string text;

  static Reach of_paths(std::vector<std::string> paths) { return {Kind::Paths, std::move(paths), {}}; }
  static Reach of_text(std::string text) { return {Kind::Text, {}, std::move(text)}; }
  // By the tool's name: read-only tools change nothing, editing tools the paths of their summary,
  // everything else anything.
  static Reach of(const threads::messages::ToolCall& tool);

  // Lists the path exactly, or (a text) contains the path or its file name.
  bool names(std::string_view path) const;
  // Any file for a text; the listed ones for paths.
  bool may_change(std::string_view path) const;
  bool operator==(const Reach&) const = default;
};

// How well a turn's ranges account for a change at one moment; ordered.
enum class Cover { None, Possible, Named };

// A change one turn may have made.
struct Candidate {
  std::string path;
  std::vector<Instant> times;  // the moments it was seen
  Cover cover = Cover::None;   // the best cover over `times`
  bool operator==(const Candidate&) const = default;
};

enum class Outcome {
  Mine,   // the turn made it
  Later,  // no tool of the turn covers it yet
  Other,  // another turn made it, or several could have
};

// The key of a background task's range.
std::string background_key(std::string_view tool_id);

class Attribution {
 public:
  explicit Attribution(std::vector<FileChange> baseline, Clocks clocks = {})
      : baseline(std::move(baseline)), clocks_(std::move(clocks)) {}

  // A new record on the project's git changes of now, for sharing.
  static std::shared_ptr<Attribution> shared(std::vector<FileChange> baseline, Clocks clocks = {});

  // The record's own lock, held around every call below.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Opens the call's range now, moved back by the age of `started_at` (milliseconds since the Unix
  // epoch) when given. A key already open keeps its first start and reach.
  void tool_started(std::string key, std::optional<uint64_t> started_at, Reach reach);
  // Closes the call's range one second from now and returns the pending paths it now covers (in
  // path order), which leave `pending`. Nothing for a key that is not open.
  std::vector<std::string> tool_finished(std::string_view key);
  // How the ranges open or covering `at` account for a change of `path` then.
  Cover cover(std::string_view path, Instant at) const;
  // The paths changed since `baseline` that the batch may tell about, with their times and cover,
  // leaving out `skip`, the foreign paths, and pending paths the batch does not name.
  std::vector<Candidate> candidates(const std::vector<FileChange>& changes, const std::vector<watch::Change>& batch,
                                    const std::vector<std::string>& skip) const;
  // Records the decision on one candidate.
  void resolve(const Candidate& candidate, Outcome outcome);
  // The paths changed since `baseline` that are neither pending nor foreign; then starts afresh on
  // `changes` (calls still running are forgotten).
  std::vector<std::string> settle(const std::vector<FileChange>& changes);

  // The record's state, in the order it is built.
  std::vector<FileChange> baseline;
  std::vector<std::tuple<Instant, Instant, Reach>> closed;
  std::map<std::string, std::pair<Instant, Reach>, std::less<>> open;
  std::map<std::string, std::vector<Instant>, std::less<>> pending;
  std::set<std::string, std::less<>> foreign;

 private:
  Clocks clocks_;
  std::mutex mutex_;
};

// The paths whose entry differs between two lists of git changes: those of `after` without an
// equal entry (path, status, counts and content hash) in `before`, then those of `before` gone from `after`.
std::vector<std::string> changed_paths(const std::vector<FileChange>& before, const std::vector<FileChange>& after);

// The outcome of every candidate of every turn, decided over all turns together: a named cover
// claims the change, a possible one only when no turn names it and no other turn could have made
// it too, and no cover leaves it for later.
std::vector<std::vector<Outcome>> claims(const std::vector<std::vector<Candidate>>& turns);

// Feeds one reply event into the record under its lock: ToolStarted, ToolFinished,
// BackgroundTaskStarted and BackgroundTaskEnded open and close ranges; other events change
// nothing. The paths a finished call uncovered, for fileTouched events once the event itself is
// published.
std::vector<std::string> feed(Attribution& record, const output::events::AgentEvent& event);

}  // namespace quorbelin::orchestration::changes::attribution
