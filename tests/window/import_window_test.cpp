// The first-run setup's Imports step in the real window: a home holding the conversations the real
// Claude Code and OpenCode recorded (tests/import/fixtures) is counted, "Continue" imports them,
// the summary says how many went into how many new projects, and an imported conversation opens
// from the sidebar with its messages. Screenshots go to test-output/import-window/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake/model_service.h"
#include "import/recorded.h"
#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using quorbelin::webdriver::json;
using namespace std::chrono_literals;

class ImportWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    fs::path programs = fs::path(QUORBELIN_AGENT_PROGRAMS) / ".bin";
    if (::access((programs / "claude").c_str(), X_OK) != 0) {
      missing_ = "Claude Code is not installed in " + programs.string() + " (scripts/install-deps)";
      return;
    }
    wt::use_agent_environment(programs, home_ / "dialog-answers.json");
    wt::use_claude_code(service_.url());
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_DATA_HOME"}) unsetenv(name);
    project_ = home_ / "work" / "notes";
    ASSERT_TRUE(wt::make_repository(project_));
    quorbelin::import::recorded::place(home_, project_);
  }

  // Keeps a picture once the step's transitions have ended: a frame taken mid-way still shows the
  // step before.
  void shot(const std::string& name) {
    // Spinners turn for good; only transitions that end are waited for.
    wait_until("return document.getAnimations().every((a) => a.playState !== 'running' || "
               "a.effect?.getComputedTiming().iterations === Infinity)",
               [](const json& v) { return v == true; });
    keep_screenshot("import-window/" + name + ".png");
  }

  quorbelin::fake_model::Service service_;
  fs::path project_;
  std::string missing_;
};

TEST_F(ImportWindow, TheSetupCountsImportsAndOpensTheRecordedConversations) {
  if (delegated_) return;
  if (!missing_.empty()) GTEST_SKIP() << missing_;
  start(QUORBELIN_APP);

  // Claude Code is connected; its conversations and OpenCode's are offered.
  wt::choose_default_agent(*this, "Claude Code", 3min);
  wt::press(*this, "Continue");
  wt::wait_for_text(*this, "Import your conversations");
  const char* counted = R"(
      const group = document.querySelector('[aria-label="Providers to import from"]');
      return group ? group.innerText.split('\n').map((l) => l.trim()).filter((l) => l) : [];)";
  json lines = wait_until(counted, [](const json& v) {
    std::string text = v.dump();
    return text.find("Scanning") == std::string::npos && text.find("Looking for") == std::string::npos &&
           text.find("to import") != std::string::npos;
  });
  shot("1-imports-counted");
  std::string text = lines.dump();
  EXPECT_NE(text.find("1 conversation to import, grouped into projects by folder"), std::string::npos) << text;
  EXPECT_NE(text.find("Claude Code"), std::string::npos) << text;
  EXPECT_NE(text.find("OpenCode"), std::string::npos) << text;

  // "Continue" imports both; the projects step follows, then the summary.
  wt::press(*this, "Continue");
  wt::wait_for_text(*this, "Set up your projects", 2min);
  wt::press(*this, "Continue");
  wt::wait_for_text(*this, "2 conversations imported into 1 new project");
  shot("2-summary");
  wt::press(*this, "Start your first task");

  // The imported conversations sit in the sidebar under the project named by their folder.
  wait_until("return document.querySelector('[role=\"tree\"]') !== null", [](const json& v) { return v == true; });
  wt::unfold_project(*this, "notes");
  wait_until("return document.querySelectorAll('[data-thread-id]').length", [](const json& v) { return v == 2; });
  wt::click(*this, "[data-thread-id]");
  wt::wait_for_text(*this, "The folder holds notes.txt.");
  wt::wait_for_text(*this, "Now say goodbye.");
  shot("3-opened");
}

}  // namespace
