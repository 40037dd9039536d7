// The operating system's file watcher: one inotify instance with non-recursive folder watches and
// a reader thread that hands every event, stamped with the instant it was read (by the engine's
// clock), to a handler.
//
//   auto watcher = TRY(Inotify::create([&](Instant at, WatchItem item) { queue.push(at, item); }));
//   watcher->add_watch(root);          // changes of root's own entries
//
// Events: creations (and entries moved in), modifications and metadata changes, removals (and
// entries moved out). Opening, reading and closing files are not subscribed, so reading never
// produces an event. A lost-events condition (queue overflow) arrives as an event with `rescan`.
// A folder moved out of a watched folder loses its watches (their paths would be stale); the
// caller watches it again where it lands.
//
// The handler runs on the reader thread and must not block. Destroying the watcher stops the
// reader and then destroys the handler; it may happen on any thread, the handler's own included.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quorbelin::watch {

using Instant = std::chrono::steady_clock::time_point;

enum class EventKind { Create, Modify, Remove, Other };

struct WatchEvent {
  EventKind kind = EventKind::Other;
  std::vector<std::filesystem::path> paths;  // absolute
  bool rescan = false;                       // events were lost; look again
};

// An event, or the text of a watcher error.
using WatchItem = std::variant<WatchEvent, std::string>;

class Inotify {
 public:
  using Handler = std::function<void(Instant, WatchItem)>;

  // Fails with the operating system's text when no instance or thread can be had.
  static Result<std::shared_ptr<Inotify>> create(Handler handler);
  ~Inotify();
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Watches the entries of `dir` (not below it). A folder already watched keeps its one watch.
  Status add_watch(const std::filesystem::path& dir);
  // The folders watched now, for diagnostics and tests.
  std::vector<std::filesystem::path> watched() const;
  // Hands `item` to the handler as if the reader had read it now (tests make lost events and
  // watcher errors this way). Nothing happens once the watcher is stopping.
  void inject(WatchItem item);
  // Whether every event the system queued so far has been handed to the handler. A test waits for
  // this before it moves the engine's clock past a change.
  bool idle() const;

  struct State;

 private:
  explicit Inotify(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quorbelin::watch
