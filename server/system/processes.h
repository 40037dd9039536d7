// The process table read from /proc, and signals that never hit a reused process id.
//
// A process is known by its id together with its start time: `signal` reads the process again and
// sends only when the start time is still the one recorded, so a pid the kernel handed to a new
// process is left alone. Terminals use this to find a shell's descendants and sweep old shells.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quorbelin::system::processes {

struct Process {
  int32_t pid = 0;
  int32_t parent = 0;
  int32_t session = 0;
  std::string start;  // the start-time field of /proc/<pid>/stat as written (clock ticks after boot)
  bool operator==(const Process&) const = default;
};

// One scan of /proc, in listing order; it never changes after it is taken.
struct Snapshot {
  std::vector<Process> processes;

  // The entries of `root` followed by all their descendants, each once (depth-first by parent).
  std::vector<Process> tree(int32_t root) const;
  // Every process of the session, in snapshot order; nothing for a session id of 1 or less.
  std::vector<Process> session(int32_t id) const;
};

// The process, or nullopt when it does not exist, is a zombie, or its stat line cannot be read.
std::optional<Process> read_one(int32_t pid);

Snapshot read_all();

// Sends `sig` to `process` only while it is still that process (same start time). Nothing for a pid
// below 2 or this process's own pid. The result of sending is not reported.
void signal(const Process& process, int sig);

// True while some process that is not a zombie belongs to process group `group`. Unlike kill(-g, 0)
// it does not count an unreaped leader that has already exited.
bool group_alive(int32_t group);

}  // namespace quorbelin::system::processes
