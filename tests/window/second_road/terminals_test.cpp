// Terminals as a person meets them: a project added through "Open folder…", its terminal opened with
// the panel's key, a command typed and its output on the screen, the shell's prompt reporting idle and
// busy as a command runs and ends, a page reload that finds the same terminal with its output, and a
// quit that leaves no process of the application behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "shell/webdriver.h"
#include "system/test_support.h"
#include "window/second_road/panel_steps.h"
#include "window/window_steps.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace terminals_road {
namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
using namespace std::chrono_literals;
using quorbelin::webdriver::json;

class SecondRoadTerminals : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    std::ofstream(home_ / ".bashrc") << "PS1='road> '\n";
    project_ = home_ / "work" / "terminal-shop";
    ASSERT_TRUE(wt::make_repository(project_));
    answers_ = home_ / "dialog-answers.json";
    setenv("QUORBELIN_DIALOG_ANSWERS", answers_.c_str(), 1);
    // The person's login shell is bash, read from this environment.
    setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    setenv("SHELL", "/bin/bash", 1);
  }

  // The last report the shell's prompt hooks wrote ("<pid>:<sequence>:<idle|busy>"), or "".
  std::string activity_report() {
    fs::path shells = home_ / "cache" / "quorbelin" / "shells";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(shells, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "state") continue;
      std::string text = quorbelin::system::testing::read_file(it->path());
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    }
    return "";
  }

  // Waits until the shell reports `state` ("idle" or "busy") for itself.
  void wait_for_activity(pid_t shell, const std::string& state) {
    const std::string prefix = std::to_string(shell) + ":";
    std::string last;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      last = activity_report();
      if (last.starts_with(prefix) && last.ends_with(":" + state)) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the shell " << shell << " never reported " << state << "; last report: " << last;
  }


  // Waits until `parent` has a child whose command line (NUL-separated) is `args`.
  void wait_for_child(pid_t parent, const std::string& args) {
    using quorbelin::system::testing::read_file;
    const std::string proc = "/proc/" + std::to_string(parent);
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      std::istringstream children(read_file(proc + "/task/" + std::to_string(parent) + "/children"));
      for (std::string child; children >> child;)
        if (read_file("/proc/" + child + "/cmdline") == args) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the shell " << parent << " never ran that command";
  }

  fs::path project_, answers_;
};

TEST_F(SecondRoadTerminals, ATerminalInTheProjectOutlivesAReloadAndEndsWithTheApplication) {
  if (delegated_) return;
  start(QUORBELIN_EXECUTABLE);
  wt::press(*this, "Skip setup");
  std::ofstream(answers_) << json::array({project_.string()}).dump();
  wt::press(*this, "Project: No project");
  wt::press(*this, "Open folder…");
  wt::wait_for_text(*this, "terminal-shop", 60s);
  // The project menu stays open on the added project; Escape closes it.
  wt::press_chord(*this, {wt::kEscapeKey});
  wait_until("return !document.querySelector('[role=menu]')", [](const json& v) { return v == true; });
  keep_screenshot("second-road/terminals-01-project.png");

  // The panel's key opens it on a new terminal in the project, with the focus in it.
  wt::press_chord(*this, {wt::kControlKey, "`"});
  road::wait_for_screen(*this, "road> ");
  EXPECT_EQ(road::panel_tab(*this), "Terminal");
  road::type_in_terminal(*this, "pwd; echo made-in-the-''terminal; echo $$ > ../shell.pid; sleep 1000 & echo $! > ../job.pid");
  road::wait_for_screen(*this, "made-in-the-terminal");
  EXPECT_NE(road::terminal_screen(*this).find(fs::canonical(project_).string()), std::string::npos)
      << "the terminal did not start in the project:\n" << road::terminal_screen(*this);
  const pid_t shell = wt::pid_in(project_.parent_path() / "shell.pid");
  const pid_t job = wt::pid_in(project_.parent_path() / "job.pid");
  ASSERT_GT(shell, 0);
  ASSERT_GT(job, 0);
  road::painted(*this);
  keep_screenshot("second-road/terminals-02-output.png");

  // The prompt's activity: idle at the prompt, busy while a command runs, idle once it is stopped.
  wait_for_activity(shell, "idle");
  road::type_in_terminal(*this, "sleep 600");
  wait_for_activity(shell, "busy");
  // The shell's child counts as busy from its fork, but until it has become sleep it still has the
  // shell's own interrupt handler, which would take the ^C and leave sleep running.
  wait_for_child(shell, std::string("sleep\0" "600\0", 10));
  wt::press_chord(*this, {wt::kControlKey, "c"});
  wait_for_activity(shell, "idle");
  road::type_in_terminal(*this, "echo back-at-the-''prompt");
  road::wait_for_screen(*this, "back-at-the-prompt");
  keep_screenshot("second-road/terminals-03-activity.png");

  // The application's process, and everything it started, as they are before the quit.
  const pid_t app = road::ancestor_running(shell, QUORBELIN_EXECUTABLE);
  ASSERT_GT(app, 0) << "the shell " << shell << " does not descend from the application";

  // A reload: the panel is closed on the new page; its key shows the same terminal with its output.
  command("POST", "/refresh", json::object());
  wait_until("return document.readyState === 'complete' && !!document.querySelector('[aria-label^=\"Project: \"]')",
             [](const json& v) { return v == true; });
  EXPECT_EQ(road::panel_tab(*this), "");
  wt::press_chord(*this, {wt::kControlKey, "`"});
  road::wait_for_screen(*this, "made-in-the-terminal");
  road::wait_for_screen(*this, "back-at-the-prompt");
  EXPECT_EQ(road::panel_terminals(*this), 1) << "the reload started a second terminal";
  EXPECT_NE(road::stamp_of(shell).start, 0u) << "the shell ended with the page";
  road::type_in_terminal(*this, "echo after-the-''reload $$");
  road::wait_for_screen(*this, "after-the-reload " + std::to_string(shell));
  road::painted(*this);
  keep_screenshot("second-road/terminals-04-after-reload.png");

  // Quitting: nothing the application started lives on.
  auto started = road::descendants(app);
  ASSERT_FALSE(started.empty());
  stop();
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    std::erase_if(started, [](const auto& process) { return !road::still_running(process.first, process.second); });
    if (started.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& [pid, start] : started) {
    std::string args = quorbelin::system::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    ADD_FAILURE() << "process " << pid << " (" << args << ") outlived the application";
  }
  EXPECT_EQ(road::stamp_of(job).start, 0u) << "the background job " << job << " outlived the application";
}

}  // namespace
}  // namespace terminals_road
