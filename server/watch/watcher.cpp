/*
 * Turns raw inotify events into batches of changed paths. The reader's handler pushes each item
 * with its instant into a shared queue; a detached thread takes it out, drops what the filter
 * rejects, gathers the rest in a map and calls the owner after a quiet spell or at the batch
 * limit. Ownership carries the stop signal: the handler owns the sender, whose destructor closes
 * the queue, and the thread holds the inotify instance weakly so that it does not keep its own
 * source alive. The queue is shared under a mutex, while the open batch belongs to the thread
 * alone.
 */
#include "watch/watcher.h"

#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/utf8.h"
#include "system/fs.h"
#include "system/os_error.h"
#include "watch/walk.h"
#include "workspace/fs.h"
#include "workspace/git.h"

namespace quorbelin::watch {
namespace stdfs = std::filesystem;

// The unbounded queue from the inotify reader to the "project-watch" thread. It closes when its
// one sender (owned by the reader's handler) goes away, that is when the watcher is dropped.
struct ProjectWatcher::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<Instant, WatchItem>> items;
  bool closed = false;

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
  bool empty() {
    std::lock_guard lock(mutex);
    return items.empty();
  }
};

namespace {

using Queue = ProjectWatcher::Queue;

// Its lifetime is the signal. A std::function must be copyable, so copies of the handler share one
// Sender, and the queue closes when the last of them goes.
struct Sender {
  std::shared_ptr<Queue> queue;
  explicit Sender(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
  ~Sender() {
    // `closed` changes under the lock, so a `pop` between its check and its sleep cannot miss the
    // wake-up.
    std::lock_guard lock(queue->mutex);
    queue->closed = true;
    queue->ready.notify_all();
  }
  void push(Instant at, WatchItem item) {
    std::lock_guard lock(queue->mutex);
    queue->items.emplace_back(at, std::move(item));
    queue->ready.notify_all();
  }
};

enum class Got { Item, Timeout, Closed };

// Once the sender is gone nothing more is handed out, not even what is still queued: a dropped
// watcher delivers nothing.
Got pop(Queue& queue, clock::Duration wait, std::pair<Instant, WatchItem>& out) {
  std::unique_lock lock(queue.mutex);
  if (!clock::wait_for(queue.ready, lock, wait, [&] { return queue.closed || !queue.items.empty(); }))
    return Got::Timeout;
  if (queue.closed) return Got::Closed;
  out = std::move(queue.items.front());
  queue.items.pop_front();
  return Got::Item;
}

// Compares spelling only, without touching the disk. With root "/p/app", "/p/app/src/a" gives
// "src/a", while "/p/apple" gives nothing because the character after the prefix is not a slash.
// The root "/" needs its own case, as it already ends in the slash the general case looks for.
std::optional<stdfs::path> relative_to(const stdfs::path& path, const stdfs::path& root) {
  const auto& p = path.native();
  const auto& r = root.native();
  if (p == r) return stdfs::path();
  if (r == "/" && p.size() > 1 && p[0] == '/') return stdfs::path(p.substr(1));
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return stdfs::path(p.substr(r.size() + 1));
  return std::nullopt;
}

bool is_folder(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The "project-watch" thread: installs the watches, then turns events into batches.
class Batcher {
 public:
  Batcher(stdfs::path root, std::weak_ptr<Inotify> inotify, std::shared_ptr<Queue> queue, BatchCallback callback,
          WatchTiming timing)
      : root_(std::move(root)), inotify_(std::move(inotify)), queue_(std::move(queue)),
        callback_(std::move(callback)), timing_(timing) {}

  void run() {
    global_excludes_ = global_excludes_file(root_);
    if (auto inotify = inotify_.lock())
      watch_project(*inotify, root_, global_excludes_);
    else
      return;
    Filter filter(root_);
    for (;;) {
      clock::Duration wait = timing_.idle_wait;
      if (opened_) {
        auto left = timing_.batch_limit - (clock::now() - *opened_);
        if (left <= clock::Duration::zero()) {
          deliver();
          continue;
        }
        // Whichever comes first, quiet time or limit. With 250 ms and 1000 ms, a batch open for
        // 400 ms waits 250 ms, and one open for 900 ms waits only the 100 ms left. Each item taken
        // starts this wait anew.
        wait = std::min<clock::Duration>(left, timing_.quiet);
      }
      std::pair<Instant, WatchItem> item;
      Got got = pop(*queue_, wait, item);
      if (got == Got::Closed) return;  // the watcher was dropped: an open batch goes unsent
      if (got == Got::Timeout) {
        if (opened_) deliver();
        continue;
      }
      auto& [at, what] = item;
      if (std::holds_alternative<std::string>(what)) {  // a watcher error: look again, whatever changed
        if (!opened_) opened_ = at;
        continue;
      }
      handle(std::get<WatchEvent>(what), at, filter);
    }
  }

 private:
  void handle(const WatchEvent& event, Instant at, const Filter& filter) {
    bool grew = false;
    for (const auto& path : event.paths) {
      auto rel = relative_to(path, root_);
      if (!rel || !filter.keeps(path, *rel)) continue;
      if (event.kind == EventKind::Create && is_folder(path)) {
        // Watch the new folder and report what was made inside it before the watch existed.
        if (auto inotify = inotify_.lock())
          for (const auto& entry : dir_created(*inotify, path, global_excludes_))
            if (auto entry_rel = relative_to(entry, root_)) grew |= add(*entry_rel, at);
      }
      // `|=` rather than `||`: `add` must run for each path even when an earlier one already made
      // the batch grow.
      grew |= add(*rel, at);
    }
    // A batch that holds paths is therefore open, and its limit counts from the instant the first
    // event was read, not from when this thread got to it. A rescan opens one without adding a
    // path.
    if ((grew || event.rescan) && !opened_) opened_ = at;
  }

  // True when the path is new to the batch; a path already in it keeps its newest instant.
  bool add(const stdfs::path& rel, Instant at) {
    auto [it, inserted] = batch_.try_emplace(git_path(rel), at);
    if (!inserted && it->second < at) it->second = at;
    return inserted;
  }

  void deliver() {
    if (queue_->is_closed()) return;
    std::vector<Change> changes;
    changes.reserve(batch_.size());
    for (auto& [path, at] : batch_) changes.push_back({path, at});
    // Emptied before the callback runs, so a callback that throws does not leave the same paths to
    // be sent again.
    batch_.clear();
    opened_.reset();
    try {
      callback_(std::move(changes));
    } catch (...) {  // the watch goes on; the owner's failure is the owner's to report
    }
  }

  stdfs::path root_;
  std::weak_ptr<Inotify> inotify_;
  std::shared_ptr<Queue> queue_;
  BatchCallback callback_;
  WatchTiming timing_;
  std::optional<stdfs::path> global_excludes_;
  std::map<std::string, Instant> batch_;  // ascending byte order of path
  std::optional<Instant> opened_;
};

}  // namespace

// ---- Filter --------------------------------------------------------------------------------------

Filter::Filter(const stdfs::path& root)
    : rules_(Ignores::fixed(root, {IgnoreRules::read(root, root / ".gitignore"),
                                   IgnoreRules::read(root, root / ".git" / "info" / "exclude")})) {}

bool Filter::keeps(const stdfs::path& path, const stdfs::path& rel) const {
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.native());
  // Settled before the ignore rules are asked, so no pattern can hide HEAD or the index. Two parts
  // means a direct entry: ".git/HEAD" passes, ".git" itself and ".git/refs/heads/main" do not.
  if (!parts.empty() && parts.front() == ".git")
    return parts.size() == 2 && parts[1] != "index.lock" && !is_cookie(parts[1]);
  if (!parts.empty() && is_cookie(parts.back())) return false;
  for (const auto& part : parts)
    if (part == ".git" || part == "node_modules" || part == "target") return false;
  // A pattern such as `build/` matches folders only, so the disk is asked what the path is now; a
  // link to a folder counts as one.
  return !rules_.ignored(path, is_folder(path));
}

std::string git_path(const stdfs::path& rel) {
  std::string out;
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name == "/" || name == "." || name == "..") continue;
    if (!out.empty()) out += '/';
    utf8::append_valid(out, name);
  }
  return out;
}

bool is_cookie(std::string_view name) {
  // The prefix is 17 characters long, so the bare prefix already counts as a cookie.
  std::string text = utf8::make_valid(name);
  return text.size() >= 17 && text.starts_with(".watchman-cookie-");
}

// ---- ProjectWatcher ------------------------------------------------------------------------------

Result<ProjectWatcher> ProjectWatcher::start(const stdfs::path& folder, BatchCallback callback, WatchTiming timing) {
  // `relative_to` compares text, so the root must be spelled the way the watched paths will be.
  stdfs::path root = workspace::fs::real_path(folder).value_or(folder);
  auto queue = std::make_shared<Queue>();
  auto sender = std::make_shared<Sender>(queue);
  auto inotify = TRY(Inotify::create([sender](Instant at, WatchItem item) { sender->push(at, std::move(item)); }));
  sender.reset();  // the handler holds the only one now
  std::weak_ptr<Inotify> weak = inotify;
  try {
    auto batcher = std::make_shared<Batcher>(root, weak, queue, std::move(callback), timing);
    std::thread([batcher] {
      ::pthread_setname_np(::pthread_self(), "project-watch");
      batcher->run();
    }).detach();  // never joined: it may be the thread that drops the watcher
  } catch (const std::system_error& e) {
    return fail(system::os_error_text(e.code().value()));
  }
  ProjectWatcher watcher;
  watcher.inotify_ = std::move(inotify);
  watcher.queue_ = std::move(queue);
  return watcher;
}

std::vector<stdfs::path> ProjectWatcher::watched() const {
  return inotify_ ? inotify_->watched() : std::vector<stdfs::path>{};
}

workspace::ProjectChanged project_changed(
    std::string project_id, const stdfs::path& root, const std::vector<Change>& batch,
    const std::function<void(const std::vector<workspace::FileChange>&)>& note_changes) {
  workspace::ProjectChanged event{.project_id = std::move(project_id)};
  if (auto changes = workspace::git::git_changes(root)) {
    // Called before the list is moved into the event; afterwards there would be nothing left to
    // show.
    if (note_changes) note_changes(*changes);
    event.changes = std::move(*changes);
  }
  event.branch = workspace::git::git_branch(root);
  for (const auto& change : batch) event.paths.push_back(change.path);
  return event;
}

void ProjectWatcher::inject(WatchItem item) const {
  if (inotify_) inotify_->inject(std::move(item));
}

// The reader is asked before the queue: in the other order an event could pass from one to the
// other between the two looks. An empty queue means the last item was taken, not that it has been
// handled.
bool ProjectWatcher::idle() const { return inotify_ && inotify_->idle() && queue_->empty(); }

}  // namespace quorbelin::watch
