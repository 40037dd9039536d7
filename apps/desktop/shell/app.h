// The window shell: our thin layer over GTK 3 and WebKitGTK around the embedded interface.
//
// One window, "main", holds one web view that shows the interface from the embedded files under
// the application's own URL scheme. The page reaches native code only through the script message
// handler of the top frame (see relay.js); everything a call may do passes `dispatch`. Native
// code reaches the page with window events and channel messages, queued from any thread and
// handed over on the main loop. The web view never leaves the application's pages: links open with
// the desktop's handler, and dropped files become "drag-drop" events instead of a navigation.
//
// All GTK work happens on the thread that calls `run`; the methods marked "any thread" may be
// called from anywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "shell/invoke.h"
#include "shell/pool.h"
#include "shell/services.h"
#include "shell/tray.h"
#include "shell/wire.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quorbelin::desktop::shell {

struct Options {
  // WebDriver may drive the window (WebKitWebDriver starts the program with "--automation").
  bool automation = false;
  // Load the interface from its development server instead of the embedded files.
  bool dev_page = false;
  // Print the times of start-up's steps, then "first-paint-epoch-ms <ms>" and "first-screen-epoch-ms <ms>"
  // (the first frame with one of the interface's screens) as the page reports them (the start-up benchmark).
  bool report_first_paint = false;
  // The interface's theme as stored ("dark", "light" or "system"): the window and the view paint its
  // background from their first frame, before the page has loaded.
  std::string theme = "dark";
};

class App {
 public:
  App(config::AppContext context, Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registration, before `run`.
  void set_router(Router router);
  // Runs once the main window exists and its page has started loading, on a thread of its own while
  // the web process starts; calls of the page wait until it is done. An error ends start-up.
  void on_setup(std::function<Status(App&)> setup);
  // A page starts loading in a web view (also on reloads).
  void on_page_load(std::function<void(App&, const Page&)> started);
  // The person asks to close the main window; returning true keeps it open.
  void on_close_requested(std::function<bool(App&)> refuse);
  // The event loop is about to end (quit, last window closed, restart).
  void on_exit(std::function<void(App&)> exiting);
  // The settings record as JSON text, or nothing while it cannot be read yet. The page is served
  // with it, so that its first frame is already the real screen. Called on a pool thread.
  void set_page_settings(std::function<std::optional<std::string>(App&)> read);

  // Runs the application on the calling thread until it exits; returns the exit status.
  int run();

  // Any thread.
  void emit(std::string_view event, const Json& payload);
  void exit(int status = 0);
  // Ends the event loop as on a normal exit, then starts the executable again with the same
  // arguments (the file named by APPIMAGE when that was set at start).
  void request_restart();
  // Runs the task on the main thread; false when the loop no longer runs.
  bool post(std::function<void()> task);
  PreviewScope& preview_scope();
  SharedState& state();
  ThreadPool& pool();
  // The same, for code that knows nothing of GTK (command bodies, set-up).
  Services& services();
  const config::AppContext& context() const;

  // Main thread.
  GtkWindow* main_window() const;
  WebKitWebView* main_webview() const;
  void show_main_window();  // hide, show, focus: brings it forward on every desktop
  void hide_main_window();
  // The tray icon with "Show Quorbelin" and "Quit" on a host already found (Tray::find_host, off the
  // main thread); the reason when the desktop shows no tray.
  Status create_tray(Tray::Host host);
  // What the tray's menu does with the chosen item's id ("show", "quit"; others do nothing).
  void tray_chosen(std::string_view id);
  void set_tray_icon(const std::string& icon);  // a picture file; nothing without a tray

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelin::desktop::shell
