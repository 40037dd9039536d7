// Terminals in the real window: a page opens a shell through its command bridge, types into it and
// gets its output on a channel; a reload takes the page's views away while the shell goes on, and
// a new view gets the screen back; quitting the application ends the shell and its background job.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::webdriver::json;

// Channel numbers far above the page's own: their messages are kept for the test to read.
constexpr int kFirstView = 900001, kSecondView = 900002;

class TerminalWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override { std::ofstream(home_ / ".bashrc") << "PS1='$ '\n"; }

  // Keeps the messages of the test's channels in `window.__frames`, handing every other one on.
  void record_frames() {
    script(R"(
        const q = window.__quorbelin;
        if (q.__recording) return true;
        const deliver = q.c;
        window.__frames = {};
        q.c = (id, seq, payload) => {
          if (id < 900000) return deliver(id, seq, payload);
          (window.__frames[id] ??= [])[seq] = payload;
        };
        q.__recording = true;
        return true;)");
  }

  // Waits until the output a view got so far holds `text`.
  void wait_for_output(int channel, const std::string& text) {
    wait_until("const text = " + json(text).dump() + ";"
               "const frames = (window.__frames || {})[" + std::to_string(channel) + "] || [];"
               "return frames.map((f) => (f && f.type === 'output' ? f.data : '')).join('').includes(text);",
               [](const json& v) { return v == true; }, 60s);
  }

  json ok(const std::string& cmd, const json& args = json::object()) {
    json answer = page_call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", json());
  }

};

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return !alive(pid);
}

TEST_F(TerminalWindow, ShellsOutliveAReloadAndEndWithTheApplication) {
  if (delegated_) return;
  start(QUORBELIN_EXECUTABLE);
  wt::click_when_shown(*this, "button", "Skip setup");
  record_frames();

  json made = ok("terminal_spawn", {{"cwd", home_.string()}, {"shell", "/bin/bash"}, {"cols", 80}, {"rows", 24},
                                    {"onFrame", "__CHANNEL__:" + std::to_string(kFirstView)}});
  ASSERT_TRUE(made.is_object());
  const int id = made["info"]["id"];
  const int first = made["attachment"];
  wait_for_output(kFirstView, "$ ");
  // Typed as the page types: the quotes keep the typed line from matching the output.
  ok("terminal_write", {{"id", id}, {"attachment", first},
                        {"data", "echo shown-in-the-''window; echo $$ > shell; sleep 1000 & echo $! > job\r"}});
  wait_for_output(kFirstView, "shown-in-the-window");
  pid_t shell = wt::pid_in(home_ / "shell"), job = wt::pid_in(home_ / "job");
  ASSERT_GT(shell, 0);
  ASSERT_GT(job, 0);

  // A reload: the page's views go, the shell stays.
  command("POST", "/refresh", json::object());
  wait_until("return document.readyState === 'complete' && !!(window.__quorbelin && window.__quorbelin.c)",
             [](const json& v) { return v == true; });
  record_frames();
  json listed = ok("terminal_list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["running"], true);
  EXPECT_TRUE(alive(shell));
  json refused = page_call("terminal_write", {{"id", id}, {"attachment", first}, {"data", "x"}});
  EXPECT_EQ(refused.value("err", json()), "Another window types into this terminal") << refused.dump();

  json again = ok("terminal_attach", {{"id", id}, {"onFrame", "__CHANNEL__:" + std::to_string(kSecondView)}});
  ASSERT_TRUE(again.is_object());
  EXPECT_NE(again["screen"].get<std::string>().find("shown-in-the-window"), std::string::npos) << again.dump();
  ok("terminal_write", {{"id", id}, {"attachment", again["attachment"]}, {"data", "echo after-the-''reload\r"}});
  wait_for_output(kSecondView, "after-the-reload");

  // Quitting ends the shell and what it started.
  stop();
  EXPECT_TRUE(ends_within(shell, 30s)) << "the shell " << shell << " outlived the application";
  EXPECT_TRUE(ends_within(job, 30s)) << "the background job " << job << " outlived the application";
}

}  // namespace
