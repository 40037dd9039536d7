// Watching one project folder: changed paths arrive in batches on the thread "project-watch".
//
//   auto watcher = TRY(watch::ProjectWatcher::start(root, [](std::vector<watch::Change> batch) {
//     ...                       // on "project-watch"; paths relative to root, ascending, each once
//   }));
//   watcher = {};               // stops: no callback after this, the thread ends by itself
//
// Every folder the ignore rules leave in gets a non-recursive inotify watch ("node_modules",
// "target", nested ".git" folders and ignored folders never do), and ".git" one for its top level,
// so HEAD and index changes are seen while the object store and refs are not. A batch is delivered
// once no event came for the quiet time, and at the latest the batch limit after it opened (both
// kept by the engine's clock), so a steady stream of changes arrives about once a second. A
// lost-events condition or a watcher error delivers a batch that may be empty, telling the owner
// to look again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "watch/ignore.h"
#include "watch/inotify.h"
#include "workspace/types.h"

namespace quorbelin::watch {

// One changed path of a batch: relative to the project folder, "/"-joined, with the instant its
// last event was read.
struct Change {
  std::string path;
  Instant at;
  bool operator==(const Change&) const = default;
};

using BatchCallback = std::function<void(std::vector<Change>)>;

struct WatchTiming {
  std::chrono::milliseconds quiet{250};        // a batch goes out when no event came for this long
  std::chrono::milliseconds batch_limit{1000};  // and at the latest this long after it opened
  std::chrono::milliseconds idle_wait{3'600'000};  // the longest single wait while no batch is open
};

// Which changed paths are reported: the project's own ".gitignore" and ".git/info/exclude" (read
// once, when the watcher starts) and the fixed rules below.
class Filter {
 public:
  explicit Filter(const std::filesystem::path& root);
  // `rel` is `path` relative to the root. Under ".git" only its direct entries count, except
  // "index.lock"; Watchman cookies never count; nothing under ".git", "node_modules" or "target"
  // folders elsewhere; nothing the rules ignore, or inside a folder they ignore.
  bool keeps(const std::filesystem::path& path, const std::filesystem::path& rel) const;

 private:
  Ignores rules_;
};

// The plain names of a relative path joined with "/" ("." and ".." dropped, invalid UTF-8
// replaced); the root itself is "".
std::string git_path(const std::filesystem::path& rel);

// A marker file of the Watchman service (".watchman-cookie-...").
bool is_cookie(std::string_view name);

// Keeps a project's watch running; dropping it stops the watch. Movable, not copyable.
class ProjectWatcher {
 public:
  ProjectWatcher() = default;
  // Starts watching `folder` (resolved through links; used as given when that fails) and returns
  // once the thread runs; it installs the watches itself, so changes in that short moment go
  // unreported. Fails with the operating system's text when no watcher or thread can be had.
  static Result<ProjectWatcher> start(const std::filesystem::path& folder, BatchCallback callback,
                                      WatchTiming timing = {});
  explicit operator bool() const { return inotify_ != nullptr; }
  // The folders watched now, for diagnostics and tests.
  std::vector<std::filesystem::path> watched() const;
  // Hands `item` on as if the watcher had read it now (tests make lost events and errors this way).
  void inject(WatchItem item) const;
  // Whether the thread has taken every event the system reported so far. A test waits for this, and
  // for the thread to wait on the engine's clock again, before it moves the clock past a change.
  bool idle() const;

  struct Queue;

 private:
  std::shared_ptr<Inotify> inotify_;  // the only strong reference: the thread holds a weak one
  std::shared_ptr<Queue> queue_;
};

// What the engine tells the interface after a batch of project `project_id` at `root`: the batch's
// paths, the branch, and the working tree's changes read now (null when they cannot be read). A
// batch without paths (lost events, a watcher error) still refreshes the changes. `note_changes`
// sees the changes, when there are any, before the branch is read (turn attribution uses them).
workspace::ProjectChanged project_changed(
    std::string project_id, const std::filesystem::path& root, const std::vector<Change>& batch,
    const std::function<void(const std::vector<workspace::FileChange>&)>& note_changes = nullptr);

}  // namespace quorbelin::watch
