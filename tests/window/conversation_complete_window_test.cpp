// The conversation complete, in the real window with the pinned Claude Code against the fake model
// service on a git project of the test's own. Screenshots are kept under
// test-output/conversation-complete/.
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
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

class ConversationComplete : public wt::ClaudeCodeWindowTest {
 protected:
  ConversationComplete() : ClaudeCodeWindowTest("complete-demo") {}
};

// The ids of the shown chat's rows, in order, with "u:" before a message of the person's and "r:"
// before a reply.
const char* kRows = R"(
    return [...document.querySelectorAll('[role="log"] [data-message-id]')]
      .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
      .map((row) => (row.getAttribute('aria-label') === 'Your message' ? 'u:' : 'r:') + row.dataset.messageId);)";

// A message's "Restore", a reply's "Retry" and "Fork": a message of the person's, then a reply that
// writes one file with a tool call, then a second of each; the last message is sent again, the chat is
// forked at the first reply, and the first message's checkpoint puts the project as it was.
TEST_F(ConversationComplete, RestoreForkAndRetry) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  std::ofstream(project_ / "notes.txt") << "as committed\n";
  commit_all("notes");
  const std::string root = fs::canonical(project_).string();

  // A request holds the whole conversation, so the later steps' rules come first, and each step's rule
  // answers once: the retried message's request carries the earlier tool results too.
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Two files"}}}));
  service_.rule({.result_of = "toolu_w2"}, Reply::say({"Second file ", "written."}), true);
  service_.rule({.has_tools = true, .contains = "Write the second file"},
                Reply::call({"toolu_w2", "Write", {{"file_path", root + "/second.txt"}, {"content", "two\n"}}}), true);
  service_.rule({.has_tools = true, .contains = "Write the second file"}, Reply::say({"The second file ", "is there already."}));
  service_.rule({.result_of = "toolu_w1"}, Reply::say({"First file ", "written."}), true);
  Reply first = Reply::say({"Writing it."});
  first.tool_calls.push_back(ToolCall{"toolu_w1", "Write", {{"file_path", root + "/first.txt"}, {"content", "one\n"}}});
  service_.rule({.has_tools = true, .contains = "Write the first file"}, first, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Write the first file please");
  wt::wait_for_text(*this, "First file written.");
  wt::send_message(*this, "Write the second file please");
  wt::wait_for_text(*this, "Second file written.");
  ASSERT_TRUE(fs::exists(project_ / "first.txt"));
  ASSERT_TRUE(fs::exists(project_ / "second.txt"));
  json rows = wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 4; });
  const std::string first_message = rows[0].get<std::string>().substr(2), first_reply = rows[1].get<std::string>().substr(2);
  const std::string second_reply = rows[3].get<std::string>().substr(2);
  const std::string original = script("return document.querySelector('[role=\"treeitem\"][aria-current=\"page\"]')?.dataset.threadId ?? ''");
  ASSERT_FALSE(original.empty());
  const auto in_row = [](const std::string& id) { return "[data-message-id=\"" + id + "\"]"; };

  // Both of the person's messages have a checkpoint once the turns ended.
  wait_until("return document.querySelectorAll('[role=\"log\"] [aria-label=\"Your message\"] button').length",
             [](const json& v) { return v == 2; });
  keep_screenshot("conversation-complete/restore-1-two-turns.png");

  // "Retry" under the second reply sends its message again.
  wt::press(*this, "Retry", in_row(second_reply));
  wt::wait_for_text(*this, "The second file is there already.");
  rows = wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 6; });
  EXPECT_EQ(script("return [...document.querySelectorAll('[role=\"log\"] [aria-label=\"Your message\"]')]"
                   ".filter((m) => m.innerText.includes('Write the second file please')).length"),
            2);
  keep_screenshot("conversation-complete/restore-2-retried.png");

  // "Fork" under the first reply opens a new chat that ends at that reply.
  wt::press(*this, "Fork", in_row(first_reply));
  wait_until("return document.querySelector('[data-testid=\"chat-title\"]')?.textContent ?? ''",
             [](const json& v) { return v == "Two files (fork)"; });
  wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 2; });
  wait_until("return document.querySelector('[role=\"log\"]')?.innerText.includes('First file written.') ?? false",
             [](const json& v) { return v == true; });
  EXPECT_EQ(script("return document.querySelector('[role=\"log\"]').innerText.includes('Second file')"), false);
  EXPECT_NE(script("return document.querySelector('[role=\"treeitem\"][aria-current=\"page\"]')?.dataset.threadId ?? ''"),
            original);
  keep_screenshot("conversation-complete/restore-3-forked.png");

  // Back in the first chat: "Restore" on the first message, OK from the dialog answer queue, puts the
  // files back, removes the messages and puts the first one into the empty composer.
  wt::click_when_shown(*this, "[role=\"treeitem\"][data-thread-id=\"" + original + "\"]");
  wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 6; });
  std::ofstream(answers_) << json::array({true}).dump();
  wt::press(*this, "Restore", in_row(first_message));
  wait_until("return 0", [&](const json&) { return !fs::exists(project_ / "first.txt") && !fs::exists(project_ / "second.txt"); }, 60s);
  std::ifstream notes(project_ / "notes.txt");
  std::string kept;
  std::getline(notes, kept);
  EXPECT_EQ(kept, "as committed");
  wait_until("return document.querySelector('.ProseMirror')?.innerText.trim() ?? ''",
             [](const json& v) { return v == "Write the first file please"; });
  EXPECT_EQ(script("return document.querySelectorAll('[role=\"log\"] [data-message-id]').length"), 0);
  keep_screenshot("conversation-complete/restore-4-restored.png");
}

}  // namespace
