// A small WebDriver client for driving the real window through WebKitWebDriver (Debian's
// webkit2gtk-driver) on a virtual display with a private session bus, shared by the window tests
// and the window benchmarks.
//
// The core (`Driver` and the free functions) does not depend on GoogleTest; `WindowTest` is the
// GoogleTest fixture over it, which starts each test again under `xvfb-run -a dbus-run-session`
// unless it already runs there.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorbelin::webdriver {

namespace fs = std::filesystem;
using nlohmann::json;

// The full path of a program found on PATH (or /usr/bin, /usr/sbin), or empty.
std::string find_program(const std::string& name);
// Starts a program in a process group of its own, so that it ends with its children; -1 on failure.
pid_t spawn(const std::vector<std::string>& args);
// Waits for a child: its exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid);
// A loopback port nobody listens on right now.
int free_port();
// A connected loopback socket with a two-minute receive limit, or -1.
int connect_to(int port);
// One HTTP/1.1 exchange with a server on loopback; the reply's JSON body (null when empty).
json http(int port, const std::string& method, const std::string& path, const json& body = nullptr);
// What a shell command printed on its standard output.
std::string output_of(const std::string& command);
std::string base64_decode(const std::string& text);
// The build's folder for screenshots and other things a person looks at after a run.
fs::path test_output_folder();

// The environment variable set in the copy of the program that runs on the virtual display; its
// value names a file where that copy writes the reason it skipped.
inline constexpr const char* kUnderDisplay = "QUORBELIN_WEBDRIVER_CHILD";
bool under_display();
// Why the window cannot be driven here (a missing program and its package), or empty.
std::string missing_display_tools();
// Runs this same program again with `args` under `xvfb-run -a dbus-run-session`; its exit status.
int run_under_display(const std::vector<std::string>& args);
// Gives the application and its web processes a home of their own and a plain X11 display.
void use_home(const fs::path& home);

// WebKitWebDriver and at most one session with the program it drives.
class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  virtual ~Driver();

  // Starts WebKitWebDriver on a free port and waits until it listens; false after fail().
  bool launch_driver();
  // Starts a session with `program` run with `args`; false after fail().
  bool start(const std::string& program, const std::vector<std::string>& args = {"--automation"});
  // Ends the session (the program quits).
  void stop();
  // Ends the session and WebKitWebDriver.
  void quit();

  json command(const std::string& method, const std::string& path, const json& body = nullptr);
  json script(const std::string& source, json args = json::array());
  // Runs an asynchronous script: it ends by calling its last argument with the result.
  json async_script(const std::string& source, json args = json::array());
  // Calls a native command through the page's own bridge: {"ok": value} or {"err": sentence}.
  json invoke(const std::string& cmd, const json& args = json::object());
  // Calls a native command the way any page of the application does, through the relay's DOM
  // events: {"ok": value} or {"err": sentence}.
  json page_call(const std::string& cmd, const json& args = json::object());
  // Switches into the frame with that id, or back to the top frame.
  void enter_frame(const std::string& id);
  void leave_frames();
  void reload_page();
  // Runs `source` until `done` holds for its value or `timeout` passes (then fail()); the last value.
  json wait_until(const std::string& source, std::function<bool(const json&)> done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Saves a screenshot of the window as `name` in the test-output folder; its path.
  fs::path keep_screenshot(const std::string& name);

  int port() const { return port_; }
  const std::string& session() const { return session_; }

 protected:
  // Reports a failed step; the default throws std::runtime_error.
  virtual void fail(const std::string& message);

  std::string driver_program_;
  int port_ = 0;
  pid_t driver_ = -1;
  std::string session_;
};

// The files of a folder, in name order.
std::vector<fs::path> report_files(const fs::path& folder);
// The lines of a sanitizer report that say what went wrong and where, or "" for a report that holds
// no fault of the run (a leak list at exit).
std::string sanitizer_fault(const std::string& report);

// The GoogleTest fixture: a temporary home, WebKitWebDriver, and the re-run on a virtual display.
// A test body starts with `if (delegated_) return;`: the parent process only waits for its copy.
class WindowTest : public ::testing::Test, public Driver {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Before WebKitWebDriver starts: environment the driven program should inherit.
  virtual void prepare_environment() {}
  void fail(const std::string& message) override;

  bool delegated_ = false;
  fs::path home_;

 private:
  // Where the sanitizers of the application and the helpers it starts write their reports: a
  // crashed application otherwise shows only as a driver that stops answering.
  fs::path sanitizer_reports_;
};

}  // namespace quorbelin::webdriver
