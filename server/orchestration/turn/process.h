// The toolkit through which the turn runner and the output reader talk to one agent process: the
// writer side of its standard input (a line channel drained by a writer thread, so no engine
// operation ever waits on an agent's pipe), the bounded reader of its standard output, the reader
// of its standard error that keeps a short tail for error messages, the sentences shown when an
// agent exits badly, and the termination of its process group.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/locked.h"
#include "logging/core/record.h"
#include "orchestration/messages/queue.h"
#include "provider/types/kind.h"
#include "system/process.h"

namespace quorbelin::orchestration::turn::process {

using messages::queue::FollowUp;
using provider::types::AgentKind;

// The longest line of an agent's standard output that is kept: 8 MiB. One byte more and the line
// is dropped.
inline constexpr size_t kLineLimit = 8'388'608;
// The standard-error tail kept for error messages, in bytes.
inline constexpr size_t kTailLimit = 4096;
// Grace between SIGTERM and SIGKILL when a process group is terminated.
inline constexpr std::chrono::milliseconds kKillGrace{5000};

namespace detail {
struct LineChannel;
struct Sender;
}  // namespace detail

// The writer side of an agent's standard input. Copies share one sending end; when the last copy
// is dropped the writer thread writes every line still queued and then closes the pipe, so the
// agent sees the end of its input.
class AgentStdin {
 public:
  // Takes the child's standard-input pipe (the child no longer owns it) and starts the writer
  // thread; none when the child has no input pipe or no thread can be started.
  static std::optional<AgentStdin> take(system::process::Child& child, AgentKind kind, std::string thread_id);

  // Queues a copy of the line; false when the writer thread has gone. Never blocks on the pipe.
  bool send(std::string_view line) const;

  std::shared_ptr<detail::Sender> lines;  // the sending end of the line channel
  logging::Source source;                 // the agent's log origin: kind, process id and thread
};

// A turn's input slot, shared between its registry entry and its reply; empty once input closed.
using Input = Locked<std::optional<AgentStdin>>;
using Steered = Locked<std::deque<FollowUp>>;

// Logs the line ("in"), then queues it. An empty slot gives false and logs nothing.
bool write_to(std::optional<AgentStdin>& slot, std::string_view line);

// write_to under the slot's lock: the one way a line is sent to an agent.
bool write_line(Input& input, std::string_view line);

// The line as the logs show it: image data replaced by its media type and size, and the values of
// secret-bearing members (keys, tokens, passwords, authorization headers) removed. The scrubber
// still passes over it afterwards; the agent receives the line unchanged.
std::string logged_input(std::string_view line);

// Closes the agent's input unless a steered message still waits for the agent to read it. Takes
// the input's lock, then the steered queue's.
void close_stdin_unless_steered(Input& input, Steered& steered);

// Closes the agent's input: the writer still writes what is queued, then the agent sees the end of
// its input. False when the input was closed already.
bool close_input(Input& input);

// A reader of an agent's standard output with the agent's limits: lines of up to kLineLimit bytes,
// longer ones dropped whole, carriage returns kept.
system::process::LineReader output_reader(int fd);

// The next line of the agent's output, valid UTF-8; each dropped over-long line is logged as a
// warning. None at the end of the output or on a read error.
std::optional<std::string> next_line(system::process::LineReader& reader);

// Reads the agent's standard error to its end, logging every line ("stderr", debug), and returns
// the tail: at most kTailLimit bytes of the latest output, starting on a character. Closes the pipe.
std::string read_stderr_tail(system::process::Fd pipe, const logging::Source& source);

// The last three lines of the tail that are not blank, in order, joined with "\n"; none when every
// line is blank.
std::optional<std::string> last_lines(std::string_view tail);

// The sentence for an agent process that ended badly (status unknown when it could not be had).
std::string exit_error(std::optional<system::process::ExitStatus> status);

// The error text with the remedy a Claude Code failure calls for, after a blank line; other kinds
// and other texts unchanged.
std::string with_remedy(AgentKind kind, std::string text);

// Sends SIGTERM to the process group led by `pid` and to everything else the agent started (its
// process tree and every process carrying its `mark`), and `grace` later SIGKILL to whatever of
// that is left unless `ended` was set by then. Returns at once (the kill waits on a detached
// thread).
void terminate(uint32_t pid, std::string mark, std::shared_ptr<std::atomic<bool>> ended,
               std::chrono::milliseconds grace = kKillGrace);

// Kills (SIGKILL) the process group led by `pid` and every process carrying `mark`: what is left of
// an agent once it has exited.
void kill_remains(uint32_t pid, std::string_view mark);

// Sends `signal` to the process group led by `pid`; false when there is no such group.
bool signal_group(uint32_t pid, int signal);

}  // namespace quorbelin::orchestration::turn::process
