// Steps on the workspace's bottom panel and its terminals, as a person takes them: keys pressed with
// modifiers held, text typed into the terminal that has the focus, and the terminal's screen as shown.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/webdriver.h"
#include "window/window_steps.h"

namespace quorbelin::window_testing::second_road {

using webdriver::json;

// WebDriver's code of the Shift key (U+E008).
inline constexpr const char* kShiftKey = "\xee\x80\x88";
inline constexpr const char* kEnterKey = "\xee\x80\x87";

// The text the current terminal of the panel shows (its rows as drawn), or "" without one.
inline std::string terminal_screen(webdriver::Driver& d) {
  json text = d.script("const rows = document.querySelector('[role=group][aria-label=\"Terminal\"] .xterm-rows');"
                       "return rows ? rows.innerText.replace(/\\u00a0/g, ' ') : '';");
  return text.is_string() ? text.get<std::string>() : "";
}

// Waits until the current terminal's screen holds `text`.
inline void wait_for_screen(webdriver::Driver& d, const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  d.wait_until("const rows = document.querySelector('[role=group][aria-label=\"Terminal\"] .xterm-rows');"
               "return !!rows && rows.innerText.replace(/\\u00a0/g, ' ').includes(" + json(text).dump() + ");",
               [](const json& v) { return v == true; }, timeout);
}

// Types `line` into the current terminal with real key presses and ends it with Enter. The keys go
// as WebDriver key actions to whatever holds the focus: the emulator's input element, once the panel
// or a click on the terminal put the focus there.
inline void type_in_terminal(webdriver::Driver& d, const std::string& line) {
  d.wait_until("const input = document.querySelector('[role=group][aria-label=\"Terminal\"] .xterm-helper-textarea');"
               "return !!input && document.activeElement === input;",
               [](const json& v) { return v == true; });
  json steps = json::array();
  auto key = [&](const std::string& value) {
    steps.push_back({{"type", "keyDown"}, {"value", value}});
    steps.push_back({{"type", "keyUp"}, {"value", value}});
  };
  for (char c : line) key(std::string(1, c));
  key(kEnterKey);
  press_keys(d, steps);
}

// The number of terminals the panel lists: its tab list with two or more, else the one shown.
inline int panel_terminals(webdriver::Driver& d) {
  return d.script(R"(
      const list = document.querySelector('[role=tablist][aria-label="Terminals"]');
      if (list) return list.querySelectorAll('[role=tab]').length;
      return document.querySelector('[role=group][aria-label="Terminal"] .xterm') ? 1 : 0;)")
      .get<int>();
}

// Whether the bottom panel shows, and on which tab ("" when closed).
inline std::string panel_tab(webdriver::Driver& d) {
  return d.script(R"(
      const panel = document.querySelector('section[aria-label="Panel"]');
      if (!panel) return '';
      const tab = panel.querySelector('[role=tab][aria-selected=true]');
      return tab ? tab.textContent.trim() : 'open';)")
      .get<std::string>();
}

// Waits for the next frame the window paints, so that a screenshot shows what the page holds now.
inline void painted(webdriver::Driver& d) {
  d.async_script("const done = arguments[arguments.length - 1];"
                 "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

// ---- Processes ------------------------------------------------------------------------------------

// A process's parent and its start time (clock ticks since boot), read from /proc; {0, 0} when gone.
struct ProcessStamp {
  pid_t parent = 0;
  unsigned long long start = 0;
};

inline ProcessStamp stamp_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), {});
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return {};
  // After the name: state, ppid, then 17 more fields up to the start time (field 22).
  std::istringstream fields(line.substr(paren + 2));
  std::string state, skip;
  ProcessStamp s;
  fields >> state >> s.parent;
  for (int field = 5; field < 22; ++field) fields >> skip;
  fields >> s.start;
  if (state == "Z") return {};
  return s;
}

// Every live process whose parent chain leads to `root`, with its start time.
inline std::vector<std::pair<pid_t, unsigned long long>> descendants(pid_t root) {
  std::vector<std::pair<pid_t, unsigned long long>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    ProcessStamp own = stamp_of(pid);
    if (own.start == 0) continue;
    for (pid_t up = own.parent, hops = 0; up > 1 && hops < 64; up = stamp_of(up).parent, ++hops) {
      if (up == root) {
        found.emplace_back(pid, own.start);
        break;
      }
    }
  }
  return found;
}

// The nearest ancestor of `pid` that runs `program`, or 0.
inline pid_t ancestor_running(pid_t pid, const std::filesystem::path& program) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(program, ec);
  for (pid_t up = stamp_of(pid).parent, hops = 0; up > 1 && hops < 64; up = stamp_of(up).parent, ++hops) {
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(up) + "/exe", ec);
    if (!ec && exe == wanted) return up;
  }
  return 0;
}

// Whether the process `pid` that started at `start` still lives (a reused number does not count).
inline bool still_running(pid_t pid, unsigned long long start) {
  ProcessStamp now = stamp_of(pid);
  return now.start != 0 && now.start == start;
}

}  // namespace quorbelin::window_testing::second_road
