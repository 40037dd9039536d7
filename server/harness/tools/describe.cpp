#include "harness/tools/describe.h"

#include <array>
#include <utility>

namespace quorbelin::harness::tools::describe {

std::string display_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kShown{{
      {"read_file", "Read"},
      {"edit_file", "Edit"},
      {"write_file", "Write"},
      {"list_dir", "LS"},
      {"glob", "Glob"},
      {"grep", "Grep"},
      {"bash", "Bash"},
      {"fetch_url", "WebFetch"},
      {"ask_user", "AskUserQuestion"},
      {"update_plan", "TodoWrite"},
      {"propose_plan", "ExitPlanMode"},
      {"job_output", "JobOutput"},
      {"job_kill", "JobKill"},
      {"job_list", "JobList"},
      {"computer_screenshot", "Screenshot"},
      {"computer_move", "MoveMouse"},
      {"computer_click", "Click"},
      {"computer_type", "Type"},
      {"computer_key", "PressKey"},
      {"computer_scroll", "Scroll"},
  }};
  for (const auto& [tool, shown] : kShown)
    if (tool == name) return std::string(shown);
  return std::string(name);
}

}  // namespace quorbelin::harness::tools::describe
