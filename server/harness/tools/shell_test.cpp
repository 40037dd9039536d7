/*
 * Checks the wording of an ended command's outcome against a table of outputs and codes, then
 * spawns a built command in a real shell. The two tests share no state.
 */
#include "harness/tools/shell.h"

#include <gtest/gtest.h>

#include "system/test_support.h"

namespace quorbelin::harness::tools::shell {
namespace {

TEST(Outcome, SuccessTrimsTheEndAndFailureNamesTheExit) {
  struct Case {
    std::string_view output;
    std::optional<int> code;
    bool ok;
    std::string text;
  } cases[] = {
      {"  indented\nlast \n\n", 0, true, "  indented\nlast"},
      {"", 0, true, "(no output)"},
      {" \n\t\n", 0, true, "(no output)"},
      {"", 2, false, "Exit code 2"},
      {"  boom\n", 1, false, "boom\n\nExit code 1"},
      {"partial\n", std::nullopt, false, "partial\n\nExit code a signal"},
      {"\n", std::nullopt, false, "Exit code a signal"},
  };
  for (const auto& c : cases) {
    auto got = outcome(c.output, c.code);
    EXPECT_EQ(got.has_value(), c.ok) << c.output;
    EXPECT_EQ(got ? *got : got.error(), c.text) << c.output;
  }
}

TEST(BashCommand, RunsTheLineThroughAShellInTheFolder) {
  system::testing::TempDir dir;
  auto command = bash_command("pwd; echo \"$TERM\" | tr a-z A-Z; exit 3", dir.path());
  ASSERT_TRUE(command) << command.error();
  auto run = system::process::run(*command);
  ASSERT_TRUE(run);
  // The expected path has its links resolved, since the temporary folder may be reached through
  // one. The pipe and the semicolons need a real shell, and DUMB is that shell's TERM after tr.
  EXPECT_EQ(run->out, std::filesystem::canonical(dir.path()).string() + "\nDUMB\n");
  EXPECT_EQ(run->status.code(), 3);
}

}  // namespace
}  // namespace quorbelin::harness::tools::shell
