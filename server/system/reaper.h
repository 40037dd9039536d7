// Ending everything an agent program started, and what agents of an engine that died left behind.
//
// Every agent gets a mark in its environment, "QUORBELIN_AGENT_OF=<engine pid>.<engine start>.<id>",
// which the programs it starts inherit, whatever session or process group they move to and
// whoever becomes their parent. Stopping an agent ends its process tree, its process group and
// every process carrying its mark; at start-up every marked process whose engine no longer runs is
// ended. Processes are always signalled by process id and start time together, so a reused
// process id is never hit.
//
//   std::string mark = reaper::agent_mark();
//   command.set_env(std::string(reaper::kMarkName), mark);
//   ... to stop it: reaper::signal_all(reaper::started_by(pid, mark), SIGTERM);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/processes.h"

namespace quorbelin::system::reaper {

inline constexpr std::string_view kMarkName = "QUORBELIN_AGENT_OF";

// A fresh mark for one agent of this engine process.
std::string agent_mark();

// The value of `name` in the environment the process started with; empty when it has none or
// its environment cannot be read.
std::string environment_value(int32_t pid, std::string_view name);

// The value of the first `name` entry of an environment block as /proc/<pid>/environ holds it
// (NUL-separated "NAME=value" entries, any bytes); empty when there is none.
std::string_view value_in(std::string_view environment, std::string_view name);

// The engine process a mark names; nullopt for text that is not a mark ("<pid>.<start>.<id>" with
// a pid above 0 and a start of digits).
struct Engine {
  int32_t pid = 0;
  std::string_view start;
};
std::optional<Engine> engine_of(std::string_view mark);

// The live processes whose mark is `mark`.
std::vector<processes::Process> marked(const processes::Snapshot& snapshot, std::string_view mark);

// Everything the agent `pid` started: its process tree (the agent included) and every process
// carrying `mark` (an empty mark adds none), each once. The process group is the caller's to
// signal as a whole.
std::vector<processes::Process> started_by(int32_t pid, std::string_view mark);

// Signals each process while it is still that process (same start time).
void signal_all(const std::vector<processes::Process>& list, int sig);

// Kills (SIGKILL) every marked process whose engine process no longer runs, except those carrying
// the mark this process itself inherited; the number killed.
size_t end_orphans();

}  // namespace quorbelin::system::reaper
