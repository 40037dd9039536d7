// The Usage popover in the real window: with a Codex report in the session files of a temporary
// CODEX_HOME and Codex connected (a stand-in `codex` that says it is signed in), "Usage" at the
// sidebar's foot opens the popover with the report's windows, percentages and reset times. The
// screenshot is kept under test-output/usage-window/.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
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

class UsageWindow : public quorbelin::webdriver::WindowTest {
 protected:
  void prepare_environment() override {
    fs::path programs = home_ / "programs";
    wt::signed_in_codex(programs);
    answers_ = home_ / "dialog-answers.json";
    wt::use_agent_environment(programs, answers_);

    // The last report Codex wrote: 12.5 % of the session window, 40 % of the week, both resetting
    // in a few hours.
    fs::path sessions = home_ / "codex" / "sessions" / "2026" / "12" / "16";
    fs::create_directories(sessions);
    const long now = static_cast<long>(std::time(nullptr));
    std::ofstream(sessions / "rollout.jsonl")
        << R"({"timestamp":"2026-12-16T10:00:00Z","payload":{"type":"message","text":"hello"}})" << "\n"
        << fmt::format(R"({{"timestamp":"2026-12-16T10:00:01Z","type":"event_msg","payload":{{"type":"token_count",)"
                       R"("rate_limits":{{"primary":{{"used_percent":12.5,"window_minutes":300,"resets_at":{}}},)"
                       R"("secondary":{{"used_percent":40,"window_minutes":10080,"resets_at":{}}},"plan_type":"plus"}}}}}})",
                       now + (2 * 60 + 30) * 60, now + ((3 * 24 + 4) * 60 + 30) * 60)
        << "\n";
    setenv("CODEX_HOME", (home_ / "codex").c_str(), 1);
  }
  fs::path answers_;
};

TEST_F(UsageWindow, TheCodexReportShowsInThePopover) {
  if (delegated_) return;
  start(QUORBELIN_EXECUTABLE);
  wt::click_when_shown(*this, "button", "Skip setup");
  json settings = page_call("get_settings").value("ok", json::object());
  settings["agents"] = json::array({"codex"});
  ASSERT_TRUE(page_call("save_settings", {{"settings", settings}}).contains("ok"));
  stop();
  start(QUORBELIN_EXECUTABLE);

  wt::click_when_shown(*this, "button", "Usage");
  wt::wait_for_text(*this, "Session (5h)", 60s);
  wt::wait_for_text(*this, "Weekly", 10s);
  json dialog = wait_until(R"(const d = document.querySelector('[role=dialog][aria-label="Usage"]');
                              return d ? d.innerText : '';)",
                           [](const json& v) { return v.is_string() && v.get<std::string>().find("Resets in 3d 4h") != std::string::npos; },
                           30s);
  const std::string text = dialog.get<std::string>();
  EXPECT_NE(text.find("13%"), std::string::npos) << text;  // 12.5 rounded
  EXPECT_NE(text.find("40%"), std::string::npos) << text;
  EXPECT_NE(text.find("Resets in 2h "), std::string::npos) << text;
  EXPECT_NE(text.find("plus"), std::string::npos) << text;
  // The shot waits for a frame painted after the figures came in.
  async_script("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  keep_screenshot("usage-window/popover.png");
}

}  // namespace
