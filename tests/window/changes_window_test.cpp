// The files a turn changed, in the real window on a real git repository: the pinned Claude Code, against
// the fake model service, writes two files (one with a space in its name) and deletes a third. The reply's
// card reads "3 files changed" with "Deleted" on the third; a row asks the file panel for that turn's
// diff; "Show changes" opens the changes view with the reply's files first; "Stage" puts them in the
// index; "Reject all", answered OK, puts back a file the person had changed before. Screenshots are
// kept under test-output/changes-window/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
using quorbelin::webdriver::output_of;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ChangesWindow : public wt::ClaudeCodeWindowTest {
 protected:
  ChangesWindow() : ClaudeCodeWindowTest("changes-demo") {}

  void prepare_project() override {
    // Tracked files: one the turn deletes, one the person changed before the turn.
    std::ofstream(project_ / "gone.txt") << "to be deleted\n";
    std::ofstream(project_ / "keep.txt") << "as committed\n";
    commit_all("files");
    std::ofstream(project_ / "keep.txt") << "changed by hand\n";
  }

  std::string git(const std::string& args) {
    return output_of("git -C '" + project_.string() + "' -c core.quotepath=false " + args);
  }

  void shot(int step, const std::string& what) {
    keep_screenshot("changes-window/" + std::to_string(step) + "-" + what + ".png");
  }

};

TEST_F(ChangesWindow, AReplysChangedFilesLeadToTheChangesView) {
  if (delegated_) return;
  if (std::string why = missing_program(); !why.empty()) GTEST_SKIP() << why;
  const std::string root = fs::canonical(project_).string();
  // One tool call a step; a request holds the whole conversation, so the later steps' rules come first.
  service_.rule({.result_of = "toolu_title"}, Reply::say({"Titled."}));
  service_.rule({.contains = "Generate a title"},
                Reply::call({"toolu_title", "StructuredOutput", {{"title", "Three files"}}}));
  service_.rule({.result_of = "toolu_rm"}, Reply::say({"Two files ", "written and one deleted."}));
  service_.rule({.result_of = "toolu_write_2"},
                Reply::call({"toolu_rm", "Bash", {{"command", "rm gone.txt"}, {"description", "Delete gone.txt"}}}));
  service_.rule({.result_of = "toolu_write_1"},
                Reply::call({"toolu_write_2", "Write", {{"file_path", root + "/src/two.txt"}, {"content", "two\nlines\n"}}}));
  Reply first = Reply::say({"Writing the files."});
  first.tool_calls.push_back(ToolCall{"toolu_write_1", "Write", {{"file_path", root + "/made one.txt"}, {"content", "one\n"}}});
  service_.rule({.has_tools = true, .contains = "Make three changes"}, first, true);

  start(QUORBELIN_EXECUTABLE);
  const std::string name = open_project();

  // A task with full access runs the three calls without asking.
  wt::press(*this, "New task in " + name);
  wt::send_message(*this, "Make three changes please");
  wt::wait_for_text(*this, "Two files written and one deleted.");
  EXPECT_TRUE(fs::exists(project_ / "made one.txt"));
  EXPECT_FALSE(fs::exists(project_ / "gone.txt"));

  // The reply's card: three files with the turn's counts, the deleted one noted.
  json card = wait_until(R"(
      const card = document.querySelector('[aria-label="Changed files"]');
      return card ? card.innerText : '';)",
                         [](const json& v) { return v.is_string() && v.get<std::string>().find("3 files changed") != std::string::npos && v.get<std::string>().find("Deleted") != std::string::npos; },
                         2min);
  const std::string text = card.get<std::string>();
  EXPECT_NE(text.find("made one.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("two.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("+3"), std::string::npos) << "the turn added three lines: " << text;
  // The card can render once more as the turn's last counts come in; the deleted row settles with it.
  EXPECT_EQ(wait_until(R"(return document.querySelector('[aria-label="Changed files"] [data-deleted]')?.textContent ?? '')",
                       [](const json& v) { return v == "gone.txt"; }),
            "gone.txt");
  shot(1, "card");

  // A row asks the file panel for that turn's own diff.
  ASSERT_TRUE(wt::click(*this, "[aria-label=\"Changed files\"] button[title=\"src/two.txt\"]"));
  json request = wait_until(R"(
      const r = document.querySelector('[data-testid="file-panel-request"]');
      return r ? { ...r.dataset } : null;)",
                            [](const json& v) { return v.is_object(); });
  EXPECT_EQ(request.value("path", ""), "src/two.txt");
  EXPECT_EQ(request.value("tab", ""), "diff");
  EXPECT_FALSE(request.value("turnBefore", "").empty()) << request.dump();
  EXPECT_FALSE(request.value("turnAfter", "").empty()) << request.dump();
  shot(2, "file-request");

  // Staging and discarding are offered only outside full access.
  wt::press(*this, "Access: Full access");
  wt::press(*this, "Supervised");

  // "Show changes": the reply's files first, then the person's own change.
  wt::press(*this, "Show changes", "[aria-label=\"Changed files\"]");
  json headings = wait_until(R"(
      return [...document.querySelectorAll('[data-testid="changes-view"] [role=heading]')].map((h) => h.textContent.trim());)",
                             [](const json& v) { return v.is_array() && v.size() >= 2; });
  EXPECT_EQ(headings[0], "From this reply") << headings.dump();
  json rows = script(R"(return [...document.querySelectorAll('[data-testid="changes-view"] [data-change-path]')].map((r) => r.dataset.changePath);)");
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  std::vector<std::string> from_reply{rows[0], rows[1], rows[2]};
  std::sort(from_reply.begin(), from_reply.end());
  EXPECT_EQ(from_reply, (std::vector<std::string>{"gone.txt", "made one.txt", "src/two.txt"})) << rows.dump();
  EXPECT_EQ(rows[3], "keep.txt") << rows.dump();
  shot(3, "changes-view");

  // "Stage" puts the reply's files in the index.
  wt::press(*this, "Stage", "[data-testid=\"changes-view\"]");
  // The files are staged one after another: wait for the last of the three, whichever it is.
  wait_until("return 0", [&](const json&) {
    const std::string now = git("diff --cached --name-only");
    return now.find("made one.txt") != std::string::npos && now.find("src/two.txt") != std::string::npos &&
           now.find("gone.txt") != std::string::npos;
  });
  const std::string staged = git("diff --cached --name-only");
  EXPECT_NE(staged.find("made one.txt"), std::string::npos) << staged;
  EXPECT_NE(staged.find("src/two.txt"), std::string::npos) << staged;
  EXPECT_NE(staged.find("gone.txt"), std::string::npos) << staged;
  EXPECT_EQ(staged.find("keep.txt"), std::string::npos) << staged;

  // "Reject all", answered OK: the file changed by hand is as committed again.
  std::ofstream(answers_) << json::array({true}).dump();
  wt::press(*this, "Project", "[data-testid=\"changes-view\"]");
  wt::press(*this, "Reject all", "[data-testid=\"changes-view\"]");
  wait_until("return 0", [&](const json&) { return git("status --porcelain").find("keep.txt") == std::string::npos; });
  EXPECT_EQ(read_file(project_ / "keep.txt"), "as committed\n");
  wait_until(R"(return document.querySelector('[data-testid="changes-view"]')?.innerText.includes('No changes') ?? false)",
             [](const json& v) { return v == true; });
  shot(4, "rejected");
}

}  // namespace
