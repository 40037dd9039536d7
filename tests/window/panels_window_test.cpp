// The bottom panel in the real window: Ctrl+` starts bash in the project's folder and what it prints is
// read from the emulator's rows in the page; a second terminal runs zsh from the shells menu; a reload
// finds both again with their screens; a shell that exits with 3 leaves its grey line and stays listed;
// the Output tab follows main.log as the engine writes it; and with computer use on, "Capture" shows
// the virtual display at its size. Screenshots go to the build's test-output/panels-window/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::webdriver::json;

constexpr const char* kControl = "\xee\x80\x89";  // U+E009
constexpr const char* kEnter = "\xee\x80\x87";    // U+E007

class PanelsWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    project_ = home_ / "code" / "app";
    fs::create_directories(project_);
    std::string init = "git -C '" + project_.string() + "' init -q";
    ASSERT_EQ(std::system(init.c_str()), 0);
    std::ofstream(home_ / ".bashrc") << "PS1='bash$ '\n";
    // A plain prompt, and no first-run questions from zsh.
    std::ofstream(home_ / ".zshrc") << "PS1='zsh$ '\n";
    answers_ = home_ / "dialog-answers.json";
    setenv("QUORBELIN_DIALOG_ANSWERS", answers_.c_str(), 1);
  }

  // Real key presses through WebDriver's actions: each key of `keys` goes down and up, inside
  // `held` (a modifier) when given.
  void press_keys(const std::string& keys, const std::string& held = "") {
    json actions = json::array();
    if (!held.empty()) actions.push_back({{"type", "keyDown"}, {"value", held}});
    for (size_t at = 0; at < keys.size();) {
      // One UTF-8 character at a time.
      size_t length = (keys[at] & 0x80) == 0 ? 1 : (keys[at] & 0xE0) == 0xC0 ? 2 : (keys[at] & 0xF0) == 0xE0 ? 3 : 4;
      std::string key = keys.substr(at, length);
      actions.push_back({{"type", "keyDown"}, {"value", key}});
      actions.push_back({{"type", "keyUp"}, {"value", key}});
      at += length;
    }
    if (!held.empty()) actions.push_back({{"type", "keyUp"}, {"value", held}});
    command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  }

  // The shown terminal's rows, one line each, as the emulator draws them.
  static constexpr const char* kRows =
      "const rows = document.querySelector('[aria-label=\"Terminal\"] .xterm-rows');"
      "return rows ? rows.innerText.split('\\n').map((line) => line.replace(/\\u00a0/g, ' ').trimEnd()) : [];";

  // Waits until a row of the shown terminal reads `line` exactly (or holds it, when `part`).
  void wait_for_row(const std::string& line, bool part = false, std::chrono::milliseconds timeout = 60s) {
    wait_until(std::string("const rows = (() => {") + kRows + "})(); const line = " + json(line).dump() + ";" +
                   (part ? "return rows.some((row) => row.includes(line));" : "return rows.some((row) => row.trim() === line);"),
               [](const json& v) { return v == true; }, timeout);
  }

  void wait_for_terminal_tabs(size_t count) {
    wait_until("return document.querySelectorAll('[role=tablist][aria-label=\"Terminals\"] [role=tab]').length",
               [count](const json& v) { return v == count; });
  }

  void wait_for_focus_in_terminal() {
    wait_until("return !!document.activeElement?.closest('[aria-label=\"Terminal\"]')", [](const json& v) { return v == true; });
  }

  fs::path project_, answers_;
};

TEST_F(PanelsWindow, TerminalsOutputAndScreen) {
  if (delegated_) return;
  std::ofstream(answers_) << json::array({json::array({project_.string()})}).dump();
  start(QUORBELIN_EXECUTABLE);
  wt::press(*this, "Skip setup");
  wt::press(*this, "Project: No project");
  wt::press(*this, "Open folder…");
  wait_until("return !!document.querySelector('[aria-label=\"Project: app\"]')", [](const json& v) { return v == true; });

  // Ctrl+` opens the panel on a bash in the project's folder, with the focus in it.
  press_keys("`", kControl);
  wait_for_row("bash$", true);
  wait_for_focus_in_terminal();
  press_keys(std::string("pwd; echo hi") + kEnter);
  wait_for_row("hi");
  wait_for_row(project_.string());
  keep_screenshot("panels-window/1-bash.png");

  // A second terminal in zsh from the shells menu.
  const bool zsh = !quorbelin::webdriver::find_program("zsh").empty();
  if (!zsh) {
    std::cout << "[  SKIPPED ] the zsh part: zsh is not installed (scripts/install-deps installs it)\n";
  } else {
    wt::press(*this, "New terminal in a shell");
    wt::press(*this, "zsh", "[role=menu][aria-label=\"Shells\"]");
    wait_for_terminal_tabs(2);
    wait_for_row("zsh$", true);
    wait_for_focus_in_terminal();
    press_keys(std::string("echo from-''zsh") + kEnter);
    wait_for_row("from-zsh");
    keep_screenshot("panels-window/2-zsh.png");
  }

  // After a reload both are back with their screens.
  command("POST", "/refresh", json::object());
  wait_until("return !!document.querySelector('[aria-label=\"Project: app\"]')", [](const json& v) { return v == true; });
  press_keys("`", kControl);
  if (zsh) {
    wait_for_terminal_tabs(2);
    wait_for_row("from-zsh");
    wt::click_when_shown(*this, "[role=tab]", "bash");
  }
  wait_for_row("hi");
  wait_for_row(project_.string());
  keep_screenshot("panels-window/3-after-reload.png");

  // A shell that ends with 3 leaves its line, and its entry stays.
  script("document.querySelector('[aria-label=\"Terminal\"] textarea').focus(); return true;");
  wait_for_focus_in_terminal();
  press_keys(std::string("exit 3") + kEnter);
  wait_for_row("The terminal process \"bash\" terminated with exit code: 3.");
  if (zsh) wait_for_terminal_tabs(2);
  else EXPECT_EQ(script("return document.querySelector('[role=region][aria-label=\"Panel\"]') !== null"), true);
  keep_screenshot("panels-window/4-exit-3.png");

  // The Output tab shows main.log, and then a line the engine writes later (a terminal started). The log's
  // text is read whole: lines out of view are not drawn, so they are not in its inner text.
  wt::click_when_shown(*this, "[role=tab]", "Output");
  wait_until("return document.querySelector('[aria-label^=\"Log: \"]')?.getAttribute('aria-label')",
             [](const json& v) { return v == "Log: Main"; });
  wait_until("return /terminal \\d+: started/.test(document.querySelector('[role=log][aria-label=\"Output\"]')?.textContent ?? '')",
             [](const json& v) { return v == true; });
  json later = page_call("terminal_spawn", {{"cwd", project_.string()}, {"shell", "/bin/bash"}, {"cols", 80}, {"rows", 24},
                                            {"onFrame", "__CHANNEL__:900001"}});
  ASSERT_TRUE(later.contains("ok")) << later.dump();
  const std::string started = "terminal " + std::to_string(later["ok"]["info"]["id"].get<int>()) + ": started";
  wait_until("return document.querySelector('[role=log][aria-label=\"Output\"]')?.textContent.includes(" + json(started).dump() + ")",
             [](const json& v) { return v == true; });
  keep_screenshot("panels-window/5-output.png");

  // With computer use on, "Capture" shows the virtual display at its size.
  json settings = page_call("get_settings").value("ok", json::object());
  settings["computerUse"] = true;
  settings["permissions"]["everywhere"]["defaults"]["screen"] = "allow";
  ASSERT_TRUE(page_call("save_settings", {{"settings", settings}}).contains("ok"));
  command("POST", "/refresh", json::object());
  wait_until("return !!document.querySelector('[aria-label=\"Project: app\"]')", [](const json& v) { return v == true; });
  press_keys("j", kControl);
  wt::click_when_shown(*this, "[role=tab]", "Screen");
  wt::press(*this, "Capture");
  json shown = wait_until(R"(
      const image = document.querySelector('img[alt="The screen as the agent sees it"]');
      const status = document.querySelector('[data-testid="screen-status"]')?.textContent ?? '';
      if (!image || !image.complete || image.naturalWidth === 0) return status;
      return { width: image.naturalWidth, height: image.naturalHeight, status, screen: [screen.width, screen.height] };)",
                          [](const json& v) { return v.is_object(); });
  const int width = shown["screen"][0], height = shown["screen"][1];
  EXPECT_EQ(shown["width"], width) << shown.dump();
  EXPECT_EQ(shown["height"], height) << shown.dump();
  EXPECT_EQ(shown["status"].get<std::string>().rfind(std::to_string(width) + "×" + std::to_string(height), 0), 0u) << shown.dump();
  keep_screenshot("panels-window/6-screen.png");
}

}  // namespace
