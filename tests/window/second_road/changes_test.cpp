// Changes and restore, in the real window on a real git repository: the pinned Claude Code, against
// the fake model service, edits a committed file and writes a new one in one turn. The reply's files
// card and the changes view list both, a row of the card opens the file panel on that turn's diff,
// "Restore" on the message puts the project back as it was before the turn (a file the person
// changed meanwhile stays as the person left it), and the edits the restore replaced are kept under
// the chat's restore ref, from which git puts them back. Screenshots go to test-output/second-road/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake/model_service.h"
#include "shell/webdriver.h"
#include "window/claude_window.h"
#include "window/second_road/road.h"

// A namespace of this step group's own: the groups compile together, and each keeps its helpers.
namespace changes_road {
namespace {

namespace fs = std::filesystem;
namespace wt = quorbelin::window_testing;
namespace road = quorbelin::window_testing::second_road;
using namespace std::chrono_literals;
using quorbelin::fake_model::Reply;
using quorbelin::fake_model::ToolCall;
using quorbelin::webdriver::json;
using quorbelin::webdriver::output_of;

constexpr const char* kCommittedNotes = "first line\nsecond line\nthird line\n";
constexpr const char* kEditedNotes = "first line\nsecond line, edited\nthird line\n";
constexpr const char* kNewFile = "two\nlines\n";

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ids of the shown chat's rows, top to bottom, "u:" before a message of the person's and "r:"
// before a reply.
constexpr const char* kRows = R"(
    return [...document.querySelectorAll('[role="log"] [data-message-id]')]
      .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
      .map((row) => (row.getAttribute('aria-label') === 'Your message' ? 'u:' : 'r:') + row.dataset.messageId);)";

class SecondRoadChanges : public wt::ClaudeCodeWindowTest {
 protected:
  SecondRoadChanges() : ClaudeCodeWindowTest("restore-demo") {}

  void prepare_project() override {
    std::ofstream(project_ / "notes.txt") << kCommittedNotes;
    std::ofstream(project_ / "keep.txt") << "as committed\n";
    commit_all("files");
  }

  std::string git(const std::string& args) {
    return output_of("git -C '" + project_.string() + "' -c core.quotepath=false " + args);
  }

  void shot(int step, const std::string& what) {
    road::keep_step(*this, "changes", step, what);
  }

  std::string text_of(const std::string& css) { return road::text_of(*this, css); }
};

TEST_F(SecondRoadChanges, ATurnsTwoFilesAreListedDiffedRestoredAndKept) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  const std::string root = fs::canonical(project_).string();
  // Claude Code edits only a file it has read: read, edit, write, then say it is done. A request's
  // body holds the whole conversation, so the later steps' rules come first.
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Two files"}}}));
  service_.rule({.result_of = "toolu_write"}, Reply::say({"Both files ", "are done."}));
  service_.rule({.result_of = "toolu_edit"},
                Reply::call({"toolu_write", "Write", {{"file_path", root + "/src/two.txt"}, {"content", kNewFile}}}));
  service_.rule({.result_of = "toolu_read"},
                Reply::call({"toolu_edit", "Edit",
                             {{"file_path", root + "/notes.txt"}, {"old_string", "second line\n"}, {"new_string", "second line, edited\n"}}}));
  Reply read = Reply::say({"I will read the notes first."});
  read.tool_calls.push_back(ToolCall{"toolu_read", "Read", {{"file_path", root + "/notes.txt"}}});
  service_.rule({.has_tools = true, .contains = "Change two files please"}, read, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();

  // The turn (a new task runs with full access, so nothing is asked).
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Change two files please");
  wt::wait_for_text(*this, "Both files are done.");
  ASSERT_EQ(file_text(project_ / "notes.txt"), kEditedNotes) << "the turn did not edit notes.txt";
  ASSERT_EQ(file_text(project_ / "src/two.txt"), kNewFile) << "the turn did not write src/two.txt";
  // The chat's id, read from the sidebar before the changes view takes the sidebar's place.
  const std::string thread =
      script("return document.querySelector('[role=\"treeitem\"][aria-current=\"page\"]')?.dataset.threadId ?? ''");
  ASSERT_FALSE(thread.empty());

  // The reply's files card lists both with the turn's counts once the turn's end is recorded (until
  // then it counts from the working tree, which the watcher may not have caught up with yet).
  const std::string card = "[data-testid=\"changed-files\"]";
  json shown = wait_until("return document.querySelector(" + json(card).dump() + ")?.innerText ?? ''",
                          [](const json& v) {
                            const std::string text = v.is_string() ? v.get<std::string>() : "";
                            return text.find("2 files changed") != std::string::npos && text.find("+3") != std::string::npos;
                          },
                          2min);
  EXPECT_NE(shown.get<std::string>().find("notes.txt"), std::string::npos) << shown;
  EXPECT_NE(shown.get<std::string>().find("two.txt"), std::string::npos) << shown;
  EXPECT_EQ(shown.get<std::string>().find("No changes"), std::string::npos) << shown;
  shot(1, "files-card");

  // A row of the card opens the file panel on that turn's diff of the file.
  const std::string panel = "[aria-label=\"File viewer\"]";
  ASSERT_TRUE(wt::click(*this, card + " button[title=\"notes.txt\"]"));
  wait_until("return document.querySelector(" + json(panel).dump() + ")?.innerText.includes('second line, edited') ?? false",
             [](const json& v) { return v == true; });
  EXPECT_EQ(script("return document.querySelector('" + panel + " [role=tab][aria-selected=true]')?.getAttribute('aria-label') ?? ''")
                .get<std::string>()
                .rfind("Diff", 0),
            0u);
  std::string diff = text_of(panel);
  EXPECT_NE(diff.find("@@ -1,3 +1,3 @@"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("two\nlines"), std::string::npos) << "the panel shows the other file: " << diff;
  shot(2, "file-diff");
  wt::press(*this, "Close canvas", panel);
  wait_until("return !document.querySelector(" + json(panel).dump() + ")", [](const json& v) { return v == true; });

  // "Show changes" opens the changes view with both files under the reply's heading.
  wt::press(*this, "Show changes", card);
  json headings = wait_until(R"(
      return [...document.querySelectorAll('[data-testid="changes-view"] [role=heading]')].map((h) => h.textContent.trim());)",
                             [](const json& v) { return v.is_array() && !v.empty(); });
  EXPECT_EQ(headings[0], "From this reply") << headings;
  json rows = wait_until(
      "return [...document.querySelectorAll('[data-testid=\"changes-view\"] [data-change-path]')].map((r) => r.dataset.changePath).sort();",
      [](const json& v) { return v.is_array() && v.size() >= 2; });
  EXPECT_EQ(rows, json::array({"notes.txt", "src/two.txt"}));
  shot(3, "changes-view");

  // The person changes another file by hand after the turn; the restore must leave it alone.
  std::ofstream(project_ / "keep.txt") << "changed by hand after the turn\n";

  // "Restore" on the message, answered OK, puts back the files the turn changed, and only those.
  json turn_rows = wait_until(kRows, [](const json& v) { return v.is_array() && v.size() == 2; });
  const std::string message = turn_rows[0].get<std::string>().substr(2);
  ASSERT_EQ(turn_rows[0].get<std::string>().substr(0, 2), "u:") << turn_rows;
  std::ofstream(answers_) << json::array({true}).dump();
  wt::press(*this, "Restore", "[data-message-id=\"" + message + "\"]");
  wait_until("return 0", [&](const json&) {
    return !fs::exists(project_ / "src/two.txt") && file_text(project_ / "notes.txt") == kCommittedNotes;
  });
  EXPECT_EQ(file_text(project_ / "keep.txt"), "changed by hand after the turn\n");
  wait_until("return document.querySelector('.ProseMirror')?.innerText.trim() ?? ''",
             [](const json& v) { return v == "Change two files please"; });
  shot(4, "restored");

  // The edits the restore replaced are kept under the chat's restore ref for that message ...
  const std::string ref = "refs/quorbelin/restores/" + thread + "/" + message;
  EXPECT_EQ(git("for-each-ref --format='%(refname)' refs/quorbelin/restores/"), ref + "\n");
  EXPECT_EQ(git("show '" + ref + ":notes.txt'"), kEditedNotes);
  EXPECT_EQ(git("show '" + ref + ":src/two.txt'"), kNewFile);
  // ... and git puts them back from there; the person's own change is not touched.
  git("restore --source='" + ref + "' --worktree -- notes.txt src/two.txt");
  EXPECT_EQ(file_text(project_ / "notes.txt"), kEditedNotes);
  EXPECT_EQ(file_text(project_ / "src/two.txt"), kNewFile);
  EXPECT_EQ(file_text(project_ / "keep.txt"), "changed by hand after the turn\n");
  // The changes view, still open, lists the put-back files beside the person's own change.
  wt::press(*this, "Refresh", "[data-testid=\"changes-view\"]");
  wait_until(
      "return [...document.querySelectorAll('[data-testid=\"changes-view\"] [data-change-path]')].map((r) => r.dataset.changePath).sort();",
      [](const json& v) { return v == json::array({"keep.txt", "notes.txt", "src/two.txt"}); });
  shot(5, "put-back");
  // Restoring put no commit on the branch and left the index alone.
  EXPECT_EQ(git("rev-list --count HEAD"), "2\n");
  EXPECT_EQ(git("diff --cached --name-only"), "");
}

}  // namespace
}  // namespace changes_road
