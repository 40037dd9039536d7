// Approving a command for good, in the real window with the pinned Claude Code against the fake
// model service: the approval bar offers a rule for the command, "Always allow in" the project adds
// it to the project's rules, the command runs and the reply completes; the same command asked for
// again runs without a bar. Screenshots are kept under test-output/conversation-window/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

class ConversationWindow : public wt::ClaudeCodeWindowTest {
 protected:
  ConversationWindow() : ClaudeCodeWindowTest("allow-demo") {}

  // The rules of the project at `folder` as the engine's settings hold them.
  json project_rules(const fs::path& folder) {
    json settings = page_call("get_settings").value("ok", json::object());
    const std::string path = fs::canonical(folder).string();  // projects are kept by canonical path
    for (const json& project : settings.value("projects", json::array()))
      if (project.value("path", "") == path)
        return settings.value("permissions", json::object())
            .value("projects", json::object())
            .value(project.value("id", ""), json::object())
            .value("rules", json::array());
    return json::array();
  }

  void shot(int step, const std::string& what) {
    keep_screenshot("conversation-window/" + std::to_string(step) + "-" + what + ".png");
  }

};

TEST_F(ConversationWindow, AlwaysAllowInTheProjectAddsARule) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  // A plain command the rules suggest a rule for ("touch"), asked for twice in two messages. A
  // request's body holds the whole conversation, so the later steps' rules come first.
  const std::string command_line = "touch allowed-file.txt";
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Allowed file"}}}));
  service_.rule({.result_of = "toolu_allow_2"}, Reply::say({"Touched ", "again."}));
  Reply again = Reply::say({"Once more."});
  again.tool_calls.push_back(ToolCall{"toolu_allow_2", "Bash", {{"command", command_line}, {"description", "Touch it"}}});
  service_.rule({.has_tools = true, .contains = "Touch it again"}, again, true);
  service_.rule({.result_of = "toolu_allow_1"}, Reply::say({"The file ", "is touched."}));
  Reply first = Reply::say({"I will touch the file."});
  first.tool_calls.push_back(ToolCall{"toolu_allow_1", "Bash", {{"command", command_line}, {"description", "Touch it"}}});
  service_.rule({.has_tools = true, .contains = "Touch the file"}, first, true);

  // First launch with Claude Code as the default agent; the repository comes in through "Open folder…".
  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  ASSERT_EQ(project_rules(project_), json::array());

  // A supervised task asks for the command: the bar offers the rule in its menu.
  wt::press(*this, "New task in " + name);
  wt::press(*this, "Access: Full access");
  wt::press(*this, "Supervised");
  wt::send_message(*this, "Touch the file please");
  wait_until("return !!document.querySelector('[aria-label=\"More ways to allow\"]')",
             [](const json& v) { return v == true; }, 3min);
  wt::wait_for_text(*this, command_line, 60s);
  EXPECT_FALSE(fs::exists(project_ / "allowed-file.txt")) << "the command ran before it was allowed";
  script("document.querySelector('[aria-label=\"More ways to allow\"]').click(); return true;");
  wait_until("return document.querySelector('[aria-label=\"Approval request\"] [role=menu]')?.innerText ?? ''",
             [&](const json& v) { return v.is_string() && v.get<std::string>().find("Always allow in " + name) != std::string::npos; });
  shot(1, "rule-menu");

  // "Always allow in" the project: the command runs, the reply completes, the rule is in the settings.
  wt::allow_approval(*this, "Always allow in " + name);
  wt::wait_for_text(*this, "The file is touched.");
  EXPECT_TRUE(fs::exists(project_ / "allowed-file.txt"));
  json rules = wait_until("return 0", [&](const json&) { return !project_rules(project_).empty(); });
  rules = project_rules(project_);
  ASSERT_EQ(rules.size(), 1u) << rules.dump();
  EXPECT_EQ(rules[0].value("kind", ""), "command");
  EXPECT_EQ(rules[0].value("pattern", ""), "touch");
  EXPECT_EQ(rules[0].value("effect", ""), "allow");
  shot(2, "allowed");

  // The same command again: it runs under the new rule and no approval bar ever shows.
  fs::remove(project_ / "allowed-file.txt");
  script(R"(
      window.approvalBarSeen = false;
      const seen = () => { if (document.querySelector('[aria-label="Approval request"]')) window.approvalBarSeen = true; };
      new MutationObserver(seen).observe(document.body, { childList: true, subtree: true });
      return true;)");
  wt::send_message(*this, "Touch it again");
  wt::wait_for_text(*this, "Touched again.");
  EXPECT_TRUE(fs::exists(project_ / "allowed-file.txt")) << "the second call did not run";
  EXPECT_EQ(script("return window.approvalBarSeen"), false) << "the second call asked for approval";
  // The engine's rules allowed it (not a choice the agent program remembered on its own).
  wt::wait_for_text(*this, "Auto-allowed", 60s);
  bool result_sent = false;
  for (const auto& request : service_.requests()) result_sent |= request.tool_result("toolu_allow_2").has_value();
  EXPECT_TRUE(result_sent) << "no request carried the second call's result";
  shot(3, "allowed-again");
}

}  // namespace
