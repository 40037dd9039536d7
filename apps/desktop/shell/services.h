// What command bodies and start-up hooks may use of the running window shell, without GTK: the
// command pool, the state shared by type, the preview allow-list, window events, exit and
// restart, and running a task on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/invoke.h"
#include "shell/pool.h"
#include "shell/wire.h"

namespace quorbelin::desktop::shell {

struct Services {
  ThreadPool& pool;
  SharedState& state;
  PreviewScope& previews;
  std::shared_ptr<Outbox> outbox;
  std::function<void(int status)> exit;    // ends the event loop; the process ends with the status
  std::function<void()> request_restart;  // ends the event loop, then starts the executable again
  std::function<bool(std::function<void()>)> post;  // runs a task on the main thread
  std::function<Result<std::string>()> webview_version;  // the web view's version, "2.44.3"
  // The files the save dialog gave the pages (the shell's own; a fresh set where none is given).
  std::shared_ptr<SavePaths> save_paths = std::make_shared<SavePaths>();

  // Sends a window event to every page (any thread).
  void emit(std::string_view event, const Json& payload) const { outbox->event(event, payload); }
};

}  // namespace quorbelin::desktop::shell
