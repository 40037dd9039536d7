// One terminal as its process range sees it: the shell, the pseudo-terminal's master side, and what
// the range last found. The registry owns it; the pump's waiter sets `exited`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system/processes.h"
#include "terminal/activity.h"

namespace quorbelin::terminal {

struct Term {
  // The shell as read right after the start, and its id as the start reported it.
  std::optional<system::processes::Process> shell;
  std::optional<int32_t> pid;
  std::optional<ShellActivity> activity;

  // The master side of the pseudo-terminal (-1 when there is none).
  std::mutex master;
  int master_fd = -1;
  // Ends the child when there is no shell record to signal.
  std::mutex killer;
  std::function<void()> kill_child;
  std::atomic<bool> exited{false};

  // The processes of the range as last seen.
  std::mutex known_mutex;
  std::vector<system::processes::Process> known;
  // The last description `inspect` made, and how often it changed.
  std::mutex report_mutex;
  std::string report_text;
  uint64_t mark = 0;
};

}  // namespace quorbelin::terminal
