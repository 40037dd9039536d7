// Running one check command: in the project folder, through the person's shell, without colours or
// input, under a time limit, keeping only the end of what it printed.
//
//   auto run = TRY(run::run(root, "npm test", std::chrono::minutes(5)));
//   if (run.timed_out) ...; else if (run.succeeded) ...;
//
// The command runs in a contained range (its own process group, or systemd scope), which is stopped
// once the command has exited: anything it left running in the background is ended too, so its
// output pipes close and the run returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"
#include "system/process.h"

namespace quorbelin::checks::run {

// The end kept of each output stream, in bytes.
inline constexpr size_t kTailBytes = 16'384;
// How often the command is asked whether it has exited.
inline constexpr std::chrono::milliseconds kPoll{50};

struct CheckRun {
  // The kept end of standard output, then the kept end of standard error when that holds anything
  // but white space (after a line feed when the first does not end with one).
  std::string output;
  std::chrono::nanoseconds duration{0};  // from the start until it exited or was stopped
  bool succeeded = false;                // it exited by itself with status 0
  bool timed_out = false;                // the limit passed and it was stopped
};

// Runs `command` in `folder`. Fails with a sentence when there is no shell, the command cannot be
// started, or whether it has exited cannot be asked (it is then stopped).
Result<CheckRun> run(const std::filesystem::path& folder, std::string_view command, std::chrono::nanoseconds limit,
                     std::chrono::nanoseconds poll = kPoll);

// How a pipe is read; ::read, unless a test stands in for it.
using ReadFn = ssize_t (*)(int fd, void* buffer, size_t size);

// Reads the pipe to its end and returns its last `limit` bytes as text (invalid UTF-8, and a
// character split by the cut, becoming U+FFFD). An interrupted read is retried; after any other
// read error nothing more is kept, but the pipe is still read to its end, so the command never
// blocks on a full pipe or dies on a closed one. No pipe gives "".
std::string keep_tail(system::process::Fd pipe, size_t limit, ReadFn read_fn = nullptr);

}  // namespace quorbelin::checks::run
