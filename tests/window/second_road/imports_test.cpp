// First run with the Imports step, in the real window: a home holding the conversation the pinned
// Claude Code recorded (tests/import/fixtures) is offered on the set-up screen, "Continue" imports
// it, the imported chat opens from the sidebar with its messages, and a follow-up sent there is
// continued by Claude Code itself, resuming its recorded session against the fake model service.
// Screenshots go to test-output/second-road/.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fake/model_service.h"
#include "import/recorded.h"
#include "shell/webdriver.h"
#include "window/claude_window.h"
#include "window/second_road/road.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace imports_road {
namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
namespace recorded = quorbelin::import::recorded;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::webdriver::json;

constexpr const char* kFollowUp = "Which file did you find?";
constexpr const char* kFollowUpReply = "It was notes.txt, in the folder you gave me.";
// What the engine sends instead of a resumed session when the program cannot resume it.
constexpr const char* kTranscriptStart = "Here is the conversation so far";

class SecondRoadImports : public wt::ClaudeCodeWindowTest {
 protected:
  SecondRoadImports() : ClaudeCodeWindowTest("notes") {}

  void prepare_project() override {
    // Claude Code keeps its sessions below the home; nothing of the test's own environment may
    // point it (or the import) elsewhere.
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_DATA_HOME"}) unsetenv(name);
    recorded::Markers markers{project_.string(), home_.string(), home_.parent_path().string()};
    recorded::place_claude(placed_, home_, markers);
  }

  // Keeps a picture once the step's transitions have ended (spinners turn for good and are not
  // waited for): a frame taken mid-way still shows the step before.
  void shot(int step, const std::string& what) {
    wait_until("return document.getAnimations().every((a) => a.playState !== 'running' || "
               "a.effect?.getComputedTiming().iterations === Infinity)",
               [](const json& v) { return v == true; });
    road::keep_step(*this, "imports", step, what);
  }

  std::string requests() const {
    std::string text;
    for (const auto& request : service_.requests()) text += request.text.substr(0, 2000) + "\n----\n";
    return text;
  }

  recorded::Place placed_;
};

TEST_F(SecondRoadImports, TheRecordedSessionIsImportedOpenedAndContinued) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(placed_.claude.empty()) << "no recorded Claude Code session was placed";
  service_.rule({.has_tools = true, .contains = kFollowUp}, Reply::say({"It was notes.txt, ", "in the folder you gave me."}));

  start(QUORBELIN_EXECUTABLE);

  // The set-up screen: Claude Code is found and made the default agent.
  wt::choose_default_agent(*this, "Claude Code", 3min);
  shot(1, "agent-chosen");
  wt::press(*this, "Continue");

  // The Imports step counts the recorded conversation once the scan has ended.
  wt::wait_for_text(*this, "Import your conversations");
  json lines = wait_until(R"(
      const group = document.querySelector('[aria-label="Providers to import from"]');
      return group ? group.innerText : '';)",
                          [](const json& v) {
                            const std::string text = v.is_string() ? v.get<std::string>() : "";
                            return text.find("Scanning") == std::string::npos &&
                                   text.find("Looking for") == std::string::npos &&
                                   text.find("to import") != std::string::npos;
                          },
                          2min);
  EXPECT_NE(lines.get<std::string>().find("1 conversation to import"), std::string::npos) << lines;
  EXPECT_NE(lines.get<std::string>().find("Claude Code"), std::string::npos) << lines;
  shot(2, "imports-counted");

  // "Continue" imports it; the projects step follows, then the summary.
  wt::press(*this, "Continue");
  wt::wait_for_text(*this, "Set up your projects", 2min);
  shot(3, "projects");
  wt::press(*this, "Continue");
  wt::wait_for_text(*this, "1 conversation imported into 1 new project", 2min);
  shot(4, "summary");
  wt::press(*this, "Start your first task");

  // The imported chat sits under the project named by its folder and opens with its messages.
  wt::unfold_project(*this, "notes");
  wait_until("return document.querySelectorAll('[data-thread-id]').length", [](const json& v) { return v == 1; });
  wt::click(*this, "[data-thread-id]");
  wt::wait_for_text(*this, recorded::kFirstPrompt);
  wt::wait_for_text(*this, "The folder holds notes.txt.");
  wt::wait_for_text(*this, recorded::kSecondPrompt);
  shot(5, "imported-chat");

  // A follow-up: Claude Code resumes the recorded session, so the model service gets the earlier
  // conversation from the program's own store, not as a transcript the engine wrote out.
  const size_t before = service_.requests().size();
  wt::send_message(*this, kFollowUp);
  wt::wait_for_text(*this, kFollowUpReply, 3min);
  shot(6, "continued");
  bool found = false;
  const auto all = service_.requests();
  for (size_t i = before; i < all.size(); ++i) {
    const auto& request = all[i];
    if (!request.has_tools() || request.text.find(kFollowUp) == std::string::npos) continue;
    found = true;
    EXPECT_NE(request.text.find(recorded::kFirstPrompt), std::string::npos) << request.text.substr(0, 4000);
    EXPECT_NE(request.text.find("The folder holds notes.txt."), std::string::npos) << request.text.substr(0, 4000);
    EXPECT_EQ(request.text.find(kTranscriptStart), std::string::npos) << "the session was not resumed";
  }
  EXPECT_TRUE(found) << "no request carried the follow-up:\n" << requests();
  // It went on in the imported chat: no second chat was made for it.
  EXPECT_EQ(script("return document.querySelectorAll('[data-thread-id]').length"), 1);

  // The chat shows the whole conversation in order: the imported turns, then the follow-up and its reply.
  json order = script(R"(
      const text = document.querySelector('[role="log"]')?.innerText ?? '';
      return [arguments[0], arguments[1], arguments[2], arguments[3]].map((t) => text.indexOf(t));)",
                      {recorded::kFirstPrompt, recorded::kSecondPrompt, kFollowUp, kFollowUpReply});
  ASSERT_TRUE(order.is_array() && order.size() == 4) << order;
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(order[i].get<int>(), 0) << order;
  for (size_t i = 1; i < 4; ++i) EXPECT_LT(order[i - 1].get<int>(), order[i].get<int>()) << order;
}

}  // namespace
}  // namespace imports_road
