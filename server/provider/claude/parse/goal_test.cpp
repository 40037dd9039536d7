// Claude Code's answers to goal commands, and the goal verdicts read from session transcripts in
// a Claude Code folder of the test's own.
#include "provider/claude/parse/goal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "provider/test_items.h"
#include "system/test_env.h"
#include "system/test_support.h"

namespace quorbelin::provider::claude::parse::goal {
namespace {

using threads::types::GoalStatus;

// The cases sit on both sides of the length checks at 10, 11 and 12 bytes, then vary the count and
// the place of the bracket. Inputs that give no update are as much part of the contract as the
// others.
TEST(ClaudeGoal, AnswersToGoalCommands) {
  struct Case {
    std::string_view text;
    const char* update;  // nullptr: none
  } cases[] = {
      {"Goal set", nullptr},                 // 8 bytes
      {"Goal set: ", "goal objective [] count=0"},
      {"Goal set: Ship  v2 \n", "goal objective [Ship  v2] count=0"},
      {"Goal set: Ship v2\n\nAttached:\n- /a (file)", "goal objective [Ship v2] count=0"},
      {"Goal set:Ship v2", nullptr},
      {"0123456789", nullptr},               // 10 bytes
      {"No goal set", "goal cleared"},       // 11 bytes
      {"No goal sex", nullptr},
      {"Goal cleare", nullptr},              // 11 bytes, not "No goal set"
      {"Goal cleared", "goal cleared"},      // 12 bytes
      {"No goal set.", "goal cleared"},
      {"Goal cleared: ship it", "goal cleared"},
      {"Goal active:", nullptr},             // 12 bytes
      {"Goal active: Ship v2 (3 checks so far)", "goal objective [Ship v2] count=3"},
      {"Goal active: Ship v2 (+7 checks)", "goal objective [Ship v2] count=7"},
      {"Goal active: Ship v2 (7)", "goal objective [Ship v2] count=0"},  // the word is "7)"
      {"Goal active: Ship v2 (several checks)", "goal objective [Ship v2] count=0"},
      {"Goal active: Ship v2 (+)", "goal objective [Ship v2] count=0"},
      {"Goal active: Ship v2 (-2)", "goal objective [Ship v2] count=0"},
      {"Goal active: Ship v2 (4294967296 checks)", "goal objective [Ship v2] count=0"},
      {"Goal active: Ship v2 (4294967295 checks)", "goal objective [Ship v2] count=4294967295"},
      {"Goal active: Ship v2 ()", "goal objective [Ship v2] count=0"},
      {"Goal active: Fix (a) and (b) (2 checks)", "goal objective [Fix (a) and (b)] count=2"},
      {"Goal active: Ship v2 (1 check)\r\nmore", "goal objective [Ship v2] count=1"},
      // No " (" on the first line: the objective runs on to the list of attachments.
      {"Goal active: Ship v2\r\nmore (5 later)", "goal objective [Ship v2\r\nmore (5 later)] count=5"},
      {"Goal active: Ship v2 \nnext (1)\n\nAttached:\n- x", "goal objective [Ship v2 \nnext (1)] count=0"},
      {"Goal active: Ship v2 without a count", nullptr},
      {"Something else entirely", nullptr},
  };
  for (const auto& c : cases) {
    auto update = goal_from_command(c.text);
    // The update is wrapped as a parsed item so that describe can print it; one string then checks
    // the kind, the objective and the count together.
    std::string got = update ? testing::describe({parsed::Parsed::Goal{*update}}) : "none";
    EXPECT_EQ(got, c.update ? c.update : "none") << c.text;
  }
}

// Gives each test a configuration folder of its own with two project folders, so that goal_outcome
// runs its real folder search.
class Transcripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", dir.path().c_str(), 1);
    // This folder never gets a transcript: the search has to go past it when it is listed first.
    std::filesystem::create_directories(dir / "projects" / "-other");
    std::filesystem::create_directories(dir / "projects" / "-work-app");
  }
  void write(std::string_view session, std::string_view text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // goal_outcome reads it. Binary mode keeps "\r\n" as written.
    std::ofstream(dir / "projects" / "-work-app" / (std::string(session) + ".jsonl"), std::ios::binary) << text;
  }
  // One transcript line without its line end; the tests add "\n", "\r\n" or nothing, to cover each
  // way a line can finish.
  static std::string verdict(std::string_view condition, bool met, bool failed) {
    Json line{{"type", "attachment"},
              {"attachment", {{"type", "goal_status"}, {"condition", condition}, {"met", met}, {"failed", failed}}}};
    return json::write(line);
  }

  // A member, so it is constructed before SetUp changes the variable and destroyed after the test
  // body has run.
  system::testing::SavedEnv saved{"CLAUDE_CONFIG_DIR"};
  system::testing::TempDir dir;
};

TEST_F(Transcripts, TheLastVerdictForTheObjectiveDecides) {
  // Read from the end, the broken line passes the text test but fails to parse and is skipped.
  // "Ship v2" then meets its met verdict before the older failed one.
  write("s1", verdict("Ship v2", false, true) + "\n" + verdict("Ship v2", true, false) + "\r\n" +
                  verdict("Other goal", false, true) + "\n{\"goal_status\" broken\n{\"type\":\"user\"}\n");
  EXPECT_EQ(goal_outcome("s1", "Ship v2"), GoalStatus::Complete);
  EXPECT_EQ(goal_outcome("s1", "Other goal"), GoalStatus::Blocked);
  // No verdict names this objective, so the walk reaches the start of the file and falls back to
  // Paused.
  EXPECT_EQ(goal_outcome("s1", "Third goal"), GoalStatus::Paused);

  // The numeric condition makes the last line no usable verdict although it says met. The one
  // before it matches once its attachments are cut, and is neither met nor failed.
  write("s2", verdict("Ship v2\n\nAttached:\n- /a (file)", false, false) + "\n" +
                  R"({"attachment":{"type":"goal_status","condition":5,"met":true},"x":"goal_status"})" "\n");
  EXPECT_EQ(goal_outcome("s2", "Ship v2"), GoalStatus::Paused);
  // No newline ends this file, and two spaces stand before the attachment list: the last line must
  // still be read and the spaces trimmed.
  write("s3", verdict("Ship v2  \n\nAttached:\n- /a (file)", false, true));
  EXPECT_EQ(goal_outcome("s3", "Ship v2"), GoalStatus::Blocked);
}

TEST_F(Transcripts, NoTranscriptIsPaused) {
  EXPECT_EQ(goal_outcome("missing", "Ship v2"), GoalStatus::Paused);
  // A session id that would lead out of the transcripts' folders is never read.
  std::ofstream(dir / "escape.jsonl") << verdict("Ship v2", true, false);
  // Joined to a project folder, this id would reach the escape.jsonl just written, whose verdict
  // is met. Paused therefore shows that the name was refused, not that the file was absent.
  EXPECT_EQ(goal_outcome("../../escape", "Ship v2"), GoalStatus::Paused);
  EXPECT_EQ(goal_outcome("", "Ship v2"), GoalStatus::Paused);
  ::setenv("CLAUDE_CONFIG_DIR", (dir / "nowhere").c_str(), 1);
  // With a configuration folder that does not exist, the answer is still Paused and nothing is
  // thrown.
  EXPECT_EQ(goal_outcome("s1", "Ship v2"), GoalStatus::Paused);
}

}  // namespace
}  // namespace quorbelin::provider::claude::parse::goal
