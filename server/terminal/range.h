// What a terminal's shell may leave behind: its private folder, the record of which process is the
// shell, and the processes the shell started.
//
// Every terminal gets a private folder cache/"shells"/<run>/<uuid>, where <run> names this run of
// the application ("<pid>-<start>") and holds the kernel's boot id. The folder's "shell" file names
// the shell, so that a later run can end what a killed run left behind (`sweep`) without touching
// any process that is not provably that shell or something it started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "system/processes.h"
#include "terminal/activity.h"
#include "terminal/term.h"

namespace quorbelin::terminal::range {

using system::processes::Process;

// This run's name, "<pid>-<encoded start>", computed once; absent when this process's own record
// cannot be read.
const std::optional<std::string>& instance();

// ASCII letters and digits kept, everything else "_".
std::string encode(std::string_view text);

// A new private folder for one terminal under `cache`/"shells", or nothing (the terminal then
// runs without one).
std::optional<std::filesystem::path> create_dir(const std::filesystem::path& cache);

// Writes a private file (mode 0600) in a terminal's folder.
Status write_private(const std::filesystem::path& path, std::string_view bytes);

// Notes the shell in the folder's "shell" file; a failure is logged and otherwise ignored.
void record(const std::filesystem::path& folder, const Process& shell);

// The shell a "shell" file names ("<pid>\n<start>"): its pid and start, or nothing when the text
// has no line feed or its first line is not a 32-bit number.
std::optional<Process> read_shell_file(std::string_view text);

// Appends the processes of `more` that `list` does not hold yet (same pid and start), in order.
void join(std::vector<Process>& list, const std::vector<Process>& more);

// "Could not end the terminal's processes <pid>, <pid>".
std::string still_running(const std::vector<Process>& list);

// Waits up to a second (on the engine's clock, in 25 ms steps) for the processes to end; answers
// those still alive (all of them when the process table cannot be read).
std::vector<Process> wait_for(const std::vector<Process>& list);

// The processes of the terminal's range in `snapshot`: its shell's tree and session while the
// recorded shell runs, and whatever was seen in the range before and still lives; never the shell.
std::vector<Process> descendants(Term& term, const system::processes::Snapshot& snapshot);

// SIGTERM (SIGKILL when `force`) to the recorded shell; without a record, the child's killer.
void signal_shell(Term& term, bool force);

// SIGTERM to the range, SIGKILL to what is left after a second; answers what still lives.
std::vector<Process> stop_descendants(Term& term);

// The clean end: the range, then the shell, then what the shell's end freed. Fails with
// "Could not end the terminal's processes …" or "Could not end the terminal's shell …".
Status close(Term& term);

// The immediate end at exit: SIGKILL to the range and the shell, waiting for nothing.
void kill(Term& term);

// What the terminal is doing, and a mark that moves whenever the shell reported, input was typed
// or the judgement changed.
std::pair<Activity, uint64_t> inspect(Term& term);

// Ends what the terminals of earlier runs, killed before they could close them, left running, and
// deletes those runs' folders. Runs of an earlier boot are only deleted: their process ids mean
// nothing any more. Run once at start-up on a thread of its own.
void sweep();
void sweep(const std::filesystem::path& cache);

// The kernel's id of this boot, or nothing when it cannot be read.
std::optional<std::string> boot_id();

}  // namespace quorbelin::terminal::range
