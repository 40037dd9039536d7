// The file panel in the real window, after a real turn of the pinned Claude Code against the fake model
// service that edits a committed file: the edited file opens from its step in the transcript, and from its
// row in the reply's changed-files card, on that turn's diff, "Stage file" turns the footer into "Changes applied", and the diff shown is still the
// turn's once nothing differs from the index any more. Screenshots are kept under
// test-output/file-panel-window/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "system/test_support.h"
#include "window/claude_window.h"

namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::Service;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;

class FilePanelWindow : public wt::ClaudeCodeWindowTest {
 protected:
  FilePanelWindow() : ClaudeCodeWindowTest("panel-demo") {}

  void prepare_project() override {
    // A committed file whose second line is a removed-looking SQL comment, so the diff holds "-- ".
    std::ofstream(project_ / "notes.sql") << "select 1;\n-- totals per day\nselect 3;\n";
    commit_all("notes");
  }

  // The file panel's text, or "" while it is not shown.
  std::string panel_text() {
    json text = script("return document.querySelector('[aria-label=\"File viewer\"]')?.innerText ?? ''");
    return text.is_string() ? text.get<std::string>() : "";
  }

  void wait_for_panel(const std::string& text, std::chrono::milliseconds timeout = 60s) {
    wait_until("return document.querySelector('[aria-label=\"File viewer\"]')?.innerText.includes(" + json(text).dump() + ") ?? false",
               [](const json& v) { return v == true; }, timeout);
  }

  void shot(int step, const std::string& what) {
    keep_screenshot("file-panel-window/" + std::to_string(step) + "-" + what + ".png");
  }

};

TEST_F(FilePanelWindow, AnEditedFileOpensOnItsTurnsDiffAndIsStaged) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  const std::string file = (project_ / "notes.sql").string();
  // Claude Code edits only a file it has read: the turn reads, then edits, then says it is done. A
  // request's body holds the whole conversation, so the later steps' rules come first.
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Edit the notes"}}}));
  service_.rule({.result_of = "toolu_edit"}, Reply::say({"The notes ", "are edited."}));
  Reply edit = Reply::say({"Now the edit."});
  edit.tool_calls.push_back(ToolCall{"toolu_edit", "Edit", {{"file_path", file}, {"old_string", "select 1;\n-- totals per day\n"}, {"new_string", "select 2;\n"}}});
  service_.rule({.result_of = "toolu_read"}, edit);
  Reply read = Reply::say({"I will read the notes first."});
  read.tool_calls.push_back(ToolCall{"toolu_read", "Read", {{"file_path", file}}});
  service_.rule({.has_tools = true, .contains = "Edit the notes please"}, read, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();

  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Edit the notes please");
  wt::wait_for_text(*this, "The notes are edited.");
  std::ifstream edited(project_ / "notes.sql");
  std::string content((std::istreambuf_iterator<char>(edited)), std::istreambuf_iterator<char>());
  ASSERT_EQ(content, "select 2;\nselect 3;\n") << "the turn did not edit the file";

  // The panel opens on the turn's diff once the turn's end is recorded on the reply (before that it has
  // no turn to diff and shows the file): the step is clicked after the engine has it.
  const std::string thread =
      script("return document.querySelector('[role=\"treeitem\"][aria-current=\"page\"]')?.dataset.threadId ?? ''");
  ASSERT_FALSE(thread.empty());
  ASSERT_TRUE(quorbelin::system::testing::eventually(
      [&] {
        json read = page_call("get_thread", {{"id", thread}});
        for (const json& message : read.value("ok", json::object()).value("messages", json::array()))
          if (message.value("role", "") == "assistant" && message.contains("turn") && message["turn"].is_object() &&
              !message["turn"].value("after", "").empty())
            return true;
        return false;
      },
      std::chrono::minutes(2), std::chrono::milliseconds(200)))
      << "the reply's turn was never recorded";

  // The edit's step, shown once the reply's steps are unfolded, opens the file on the turn's diff.
  wait_until(R"(
      const step = document.querySelector('button[title="notes.sql"]');
      if (step) { step.click(); return 'opened'; }
      const summary = [...document.querySelectorAll('button[aria-label]')].find((b) => /, \d+ steps?$/.test(b.getAttribute('aria-label')));
      if (summary) summary.click();
      return 'unfolding';)",
             [](const json& v) { return v == "opened"; }, 60s);
  wait_for_panel("select 2;");
  EXPECT_EQ(script("return document.querySelector('[aria-label=\"File viewer\"] [role=tab][aria-selected=true]')?.getAttribute('aria-label')"),
            "Diff (3)");
  std::string shown = panel_text();
  EXPECT_NE(shown.find("-- totals per day"), std::string::npos) << shown;
  EXPECT_NE(shown.find("@@ -1,3 +1,2 @@"), std::string::npos) << shown;
  wait_for_panel("Unstaged changes");
  shot(1, "turn-diff");

  // The file's row in the reply's changed-files card opens the panel afresh on the same turn's diff.
  wt::press(*this, "Close canvas", "[aria-label=\"File viewer\"]");
  wait_until("return !document.querySelector('[aria-label=\"File viewer\"]')", [](const json& v) { return v == true; });
  wait_until(R"(
      const row = document.querySelector('[aria-label="Changed files"] button[title="notes.sql"]');
      if (!row) return 'waiting';
      row.click();
      return 'opened';)",
             [](const json& v) { return v == "opened"; }, 60s);
  wait_for_panel("select 2;");
  EXPECT_EQ(script("return document.querySelector('[aria-label=\"File viewer\"] [role=tab][aria-selected=true]')?.getAttribute('aria-label')"),
            "Diff (3)");
  shown = panel_text();
  EXPECT_NE(shown.find("-- totals per day"), std::string::npos) << shown;
  EXPECT_NE(shown.find("@@ -1,3 +1,2 @@"), std::string::npos) << shown;
  wait_for_panel("Unstaged changes");
  shot(2, "card-turn-diff");

  // Staging: the footer says the change is applied, and the diff is still the turn's (the working tree
  // no longer differs from the index, so a diff against it would be empty).
  wt::press(*this, "Stage file", "[aria-label=\"File viewer\"]");
  wait_for_panel("Changes applied");
  shown = panel_text();
  EXPECT_NE(shown.find("select 2;"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("No changes in this file."), std::string::npos) << shown;
  shot(3, "staged");

  // The Code tab shows the file as it is now.
  wt::press(*this, "Code", "[aria-label=\"File viewer\"]");
  wait_until("return document.querySelector('[data-testid=\"code-view\"]')?.innerText ?? ''",
             [](const json& v) { return v.is_string() && v.get<std::string>().find("select 3;") != std::string::npos; });
  shot(4, "code");
}

}  // namespace
