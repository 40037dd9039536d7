// A whole conversation's extras in the real window, with the pinned Claude Code against the fake model
// service on a git project whose test command (a Makefile target) fails with a named test. Screenshots
// are kept under test-output/conversation-complete/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/claude_window.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::Service;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

// A 1×1 picture, written by the turn through the shell.
constexpr const char* kPicture =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

class ConversationComplete : public wt::ClaudeCodeWindowTest {
 protected:
  ConversationComplete() : ClaudeCodeWindowTest("complete-demo") {}

  void prepare_project() override {
    runs_ = home_ / "check-runs.txt";
    // The project's checks: "make test", which counts its runs outside the project and fails one test.
    std::ofstream(project_ / "Makefile") << "test:\n"
                                         << "\t@echo run >> '" << runs_.string() << "'\n"
                                         << "\t@echo '--- FAIL: TestLoginRace (0.01s)'\n"
                                         << "\t@echo '    login_test.go:12: the session was read before it was written'\n"
                                         << "\t@echo FAIL\n"
                                         << "\t@exit 1\n";
    commit_all("checks");
  }

  // How many times the project's checks ran.
  int check_runs() {
    std::ifstream in(runs_);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == "run";
    return count;
  }

  // The text of the element matching `css`, "" while there is none.
  std::string text_of(const std::string& css) {
    json text = script("const e = document.querySelector(" + json(css).dump() + "); return e ? e.innerText : '';");
    return text.is_string() ? text.get<std::string>() : "";
  }

  void shot(const std::string& name) { keep_screenshot("conversation-complete/" + name + ".png"); }

  fs::path runs_;
};

TEST_F(ConversationComplete, ChecksAndTheFilesOfAReply) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Draw a picture"}}}));
  service_.rule({.result_of = "toolu_draw"}, Reply::say({"The picture ", "is drawn."}));
  Reply draw = Reply::say({"Drawing it."});
  draw.tool_calls.push_back(ToolCall{"toolu_draw", "Bash",
                                     {{"command", std::string("echo ") + kPicture + " | base64 -d > shot.png"},
                                      {"description", "Write the picture"}}});
  service_.rule({.has_tools = true, .contains = "Draw a picture"}, draw, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Draw a picture please");
  wt::wait_for_text(*this, "The picture is drawn.");
  ASSERT_TRUE(fs::exists(project_ / "shot.png"));

  // The picture is listed under the reply with its thumbnail, shown through the preview access.
  const std::string files = "[aria-label=\"Files from this reply\"]";
  wait_until("const list = document.querySelector(" + json(files).dump() + R"();
      const image = list?.querySelector('img');
      return !!list && list.innerText.includes('shot.png') && !!image && image.complete && image.naturalWidth === 1;)",
             [](const json& v) { return v == true; }, 2min);
  EXPECT_NE(text_of(files).find("png"), std::string::npos) << text_of(files);
  EXPECT_EQ(script("return !!document.querySelector('[aria-label=\"Open shot.png in its app\"]')"), true);
  shot("files-from-this-reply");

  // Checks are not on for this project: the palette runs them for the open task.
  EXPECT_EQ(check_runs(), 0);
  wt::press_chord(*this, {wt::kControlKey, "k"});
  wait_until(R"(
      const entry = [...document.querySelectorAll('[role=option]')].find((o) => o.textContent.includes('Run checks for the open task'));
      if (!entry) return false;
      entry.click();
      return true;)",
             [](const json& v) { return v == true; });
  const std::string card = "[data-testid=\"checks-card\"]";
  wait_until("return document.querySelector(" + json(card).dump() + ")?.innerText ?? ''",
             [](const json& v) { return v.is_string() && v.get<std::string>().find("1 check failed") != std::string::npos; },
             2min);
  EXPECT_EQ(check_runs(), 1);
  // The details name the failing test.
  ASSERT_TRUE(wt::click(*this, card + " button[title=\"Show details\"]"));
  wt::wait_for_text(*this, "TestLoginRace");
  EXPECT_NE(text_of(card).find("make test"), std::string::npos) << text_of(card);
  shot("checks-failed");

  // "Run again" runs them a second time, and the card reports that run.
  wt::press(*this, "Run again", card);
  wait_until("return 0", [&](const json&) { return check_runs() == 2; }, 2min);
  wait_until("const card = document.querySelector(" + json(card).dump() + R"();
      return !!card && card.innerText.includes('1 check failed') && !card.innerText.includes('Starting')
        && [...card.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Run again' && !b.disabled);)",
             [](const json& v) { return v == true; }, 2min);
  EXPECT_EQ(script("return document.querySelector('[data-testid=\"checks-card\"] [role=alert]')?.textContent ?? ''"), "");
  shot("checks-run-again");

  // "Run after every task" turns this project's checks on in the settings, and the card says so.
  wt::press(*this, "Run after every task", card);
  wait_until("return 0", [&](const json&) {
    const json projects =
        page_call("get_settings").value("ok", json::object()).value("checks", json::object()).value("projects", json::object());
    for (const auto& [id, on] : projects.items())
      if (on == true) return true;
    return false;
  });
  wt::wait_for_text(*this, "Stop running after every task");
  shot("checks-after-every-task");
}

}  // namespace
