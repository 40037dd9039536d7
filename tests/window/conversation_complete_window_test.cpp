// The conversation's last pieces in the real window, with the pinned Claude Code against the fake
// model service on a git repository: a subagent the turn starts shows in the lineage panel while it
// runs, and a bold part of the reply copied with Ctrl+C and pasted with Ctrl+V comes back into the
// composer as Markdown, through the X11 clipboard of the display. Screenshots are kept under
// test-output/conversation-complete/.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/claude_window.h"

namespace {

namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

class ConversationComplete : public wt::ClaudeCodeWindowTest {
 protected:
  ConversationComplete() : ClaudeCodeWindowTest("complete-demo") {}

  void shot(const std::string& name) { keep_screenshot("conversation-complete/" + name + ".png"); }

  // The chat's title, asked for beside the first message.
  void script_title() {
    service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
    service_.rule({.contains = "Generate a title"},
                  Reply::call({"toolu_title", "StructuredOutput", {{"title", "Login race"}}}));
  }
};

TEST_F(ConversationComplete, SubagentInLineageAndBoldCopiedAsMarkdown) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  // The turn starts one subagent through Claude Code's "Agent" tool. The subagent's own request
  // streams slowly, so the subagent is seen running; then the reply ends with a bold part. A request's
  // body holds the whole conversation, so the later steps' rules come first.
  script_title();
  service_.rule({.result_of = "toolu_agent_1"}, Reply::say({"The race is in ", "**the session store**", " for now."}));
  Reply slow = Reply::say({"Reading", " the", " store", " and", " its", " lock", " one", " file", " at", " a", " time", ".",
                           " The", " lock", " is", " taken", " twice", "."});
  slow.event_delay = 1s;
  service_.rule({.has_tools = true, .contains = "Look for the race in the store"}, slow);
  Reply start_agent = Reply::say({"I will ask a subagent."});
  start_agent.tool_calls.push_back(ToolCall{"toolu_agent_1", "Agent",
                                            {{"description", "Survey the login code"},
                                             {"prompt", "Look for the race in the store"},
                                             {"subagent_type", "general-purpose"}}});
  service_.rule({.has_tools = true, .contains = "Survey the code"}, start_agent, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Survey the code please");

  // While the subagent runs, the panel lists it as running.
  wait_until(
      R"(const panel = document.querySelector('[data-testid="lineage-panel"]');
         return panel ? panel.innerText : '';)",
      [](const json& v) {
        const std::string text = v.is_string() ? v.get<std::string>() : "";
        return text.find("Lineage · 1 running") != std::string::npos && text.find("Survey the login code") != std::string::npos;
      },
      3min);
  shot("lineage-running");
  bool subagent_asked = false;
  for (const auto& request : service_.requests())
    subagent_asked |= request.text.find("Look for the race in the store") != std::string::npos && !request.tool_result("toolu_agent_1");
  EXPECT_TRUE(subagent_asked) << "no request of the subagent reached the service";

  // The reply ends; its bold part is selected and copied with the real key chord.
  wt::wait_for_text(*this, "for now.", 3min);
  ASSERT_EQ(script(R"(
      const strong = [...document.querySelectorAll('[data-markdown] strong')].find((s) => s.textContent === 'the session store');
      if (!strong) return false;
      document.activeElement?.blur();
      const range = document.createRange();
      range.setStartBefore(strong);
      range.setEndAfter(strong);
      const selection = document.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      return selection.toString();)"),
            "the session store");
  wt::press_chord(*this, {wt::kControlKey, "c"});

  // Pasted into the composer with the real key chord, it is the reply's Markdown, not the plain text.
  // The pointer puts the focus (and the selection) in the composer, as a person's click does.
  wt::press_pointer(*this, ".composer-editor");
  wt::press_chord(*this, {wt::kControlKey, "v"});
  // The editor ends its last line with a break of its own, which is no part of the draft.
  json pasted = wait_until("return (document.querySelector('.composer-editor')?.innerText ?? '').trim()",
                           [](const json& v) { return v.is_string() && v.get<std::string>().find("session store") != std::string::npos; },
                           30s);
  EXPECT_EQ(pasted.get<std::string>(), "**the session store**");
  shot("pasted-markdown");
}

}  // namespace
