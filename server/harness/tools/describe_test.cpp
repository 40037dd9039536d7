#include "harness/tools/describe.h"

#include <gtest/gtest.h>

namespace quorbelin::harness::tools::describe {
namespace {

TEST(DisplayName, BuiltInToolsGoByTheInterfaceNamesAndOthersKeepTheirOwn) {
  struct Case {
    const char* name;
    const char* shown;
  } cases[] = {
      {"read_file", "Read"},         {"edit_file", "Edit"},           {"write_file", "Write"},
      {"list_dir", "LS"},            {"glob", "Glob"},                {"grep", "Grep"},
      {"bash", "Bash"},              {"fetch_url", "WebFetch"},       {"ask_user", "AskUserQuestion"},
      {"update_plan", "TodoWrite"},  {"propose_plan", "ExitPlanMode"}, {"job_output", "JobOutput"},
      {"job_kill", "JobKill"},       {"job_list", "JobList"},         {"computer_screenshot", "Screenshot"},
      {"computer_move", "MoveMouse"}, {"computer_click", "Click"},    {"computer_type", "Type"},
      {"computer_key", "PressKey"},  {"computer_scroll", "Scroll"},
      // Unchanged: tools shown under their own names, other letter case, prefixes, the empty name.
      {"request_secret", "request_secret"}, {"mcp__github__read_file", "mcp__github__read_file"},
      {"Read_File", "Read_File"},    {"read_files", "read_files"},    {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.name), c.shown) << c.name;
}

}  // namespace
}  // namespace quorbelin::harness::tools::describe
