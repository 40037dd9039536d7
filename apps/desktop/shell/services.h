// What command bodies and start-up hooks may use of the running window shell, without GTK: the
// command pool, the state shared by type, the preview allow-list, window events, exit and
// restart, and running a task on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"
#include "shell/pool.h"
#include "shell/wire.h"

namespace quorbelin::desktop::shell {

// Whether the main window is shown and has the keyboard focus. The main thread keeps it current from
// the toolkit's signals, so that any thread can ask without waiting for the main thread (which may
// itself be waiting, as during the exit step).
struct WindowPresence {
  std::atomic<bool> visible{false};
  std::atomic<bool> focused{false};
  bool in_front() const { return visible.load() && focused.load(); }
};

struct Services {
  ThreadPool& pool;
  SharedState& state;
  PreviewScope& previews;
  std::shared_ptr<Outbox> outbox;
  std::function<void(int status)> exit;    // ends the event loop; the process ends with the status
  std::function<void()> request_restart;  // ends the event loop, then starts the executable again
  std::function<bool(std::function<void()>)> post;  // runs a task on the main thread
  std::function<bool()> main_loop_running;
  std::function<Result<std::string>()> webview_version;  // the web view's version, "2.44.3"
  // The files the save dialog gave the pages (the shell's own; a fresh set where none is given).
  std::shared_ptr<SavePaths> save_paths = std::make_shared<SavePaths>();
  std::shared_ptr<WindowPresence> presence = std::make_shared<WindowPresence>();
  // Shows a desktop notification (any thread, never waits); nothing without a notification service.
  std::function<void(const std::string& title, const std::string& body, const std::optional<std::string>& icon)>
      notify;
  // Makes the tray icon with its menu (any thread but the main one; waits for the main thread);
  // the reason when there can be none.
  std::function<Status()> create_tray;
  // The main window's icon, from the PNG of the named logo (decoded away from the caller; one that
  // does not decode is a warning), and the tray's (a picture file); any thread.
  std::function<void(std::string name, std::span<const unsigned char> png)> set_window_icon;
  std::function<void(std::string file)> set_tray_icon;
  // Hides and shows the main window when it is visible, so that the desktop reads its icon again.
  std::function<void()> remap_main_window;
  // Main thread only: the toolkit's Wayland connection (a wl_display), null on any other display.
  std::function<void*()> wayland_display;

  // Sends a window event to every page (any thread).
  void emit(std::string_view event, const Json& payload) const { outbox->event(event, payload); }
};

// Runs `task` on the main thread and waits for its answer, from any other thread. None at once when
// the shell refuses the task, and none when the loop ends before running it.
template <class T>
std::optional<T> ask_main_thread(const Services& services, std::function<std::optional<T>()> task) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<T> value;
    void give(std::optional<T> v) {
      std::lock_guard lock(mutex);
      if (!done) value = std::move(v);
      done = true;
      changed.notify_all();
    }
  };
  // Gives none when the posted task is dropped without having run.
  struct Sender {
    std::shared_ptr<Answer> answer;
    ~Sender() {
      if (answer) answer->give(std::nullopt);
    }
  };
  auto answer = std::make_shared<Answer>();
  auto sender = std::make_shared<Sender>();  // made in place: a copied one would answer at once
  sender->answer = answer;
  bool posted = services.post && services.post([sender, task = std::move(task)] { sender->answer->give(task()); });
  if (!posted) return std::nullopt;
  sender.reset();
  std::unique_lock lock(answer->mutex);
  while (!answer->done) {
    if (answer->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return answer->done; })) break;
    if (services.main_loop_running && !services.main_loop_running()) return std::nullopt;
  }
  return std::move(answer->value);
}

}  // namespace quorbelin::desktop::shell
