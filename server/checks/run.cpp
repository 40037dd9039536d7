#include "checks/run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "base/unicode.h"
#include "base/utf8.h"
#include "system/contained.h"
#include "system/os_error.h"
#include "system/shells.h"

namespace quorbelin::checks::run {
namespace {

namespace process = system::process;
using Clock = std::chrono::steady_clock;

// One output stream read on a thread of its own.
class Reader {
 public:
  explicit Reader(process::Fd pipe) {
    std::packaged_task<std::string()> task([pipe = std::move(pipe)]() mutable {
      return keep_tail(std::move(pipe), kTailBytes);
    });
    text_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~Reader() {
    // A run that gave up on its command leaves the reader to end with the pipe.
    if (thread_.joinable()) thread_.detach();
  }
  // What it kept; a reader that failed kept nothing.
  std::string join() {
    thread_.join();
    try {
      return text_.get();
    } catch (...) {
      return {};
    }
  }

 private:
  std::future<std::string> text_;
  std::thread thread_;
};

}  // namespace

std::string keep_tail(process::Fd pipe, size_t limit, ReadFn read_fn) {
  if (!pipe) return {};
  if (!read_fn) read_fn = &::read;
  std::string kept;
  std::string chunk(kTailBytes, '\0');
  bool keeping = true;
  int last_error = 0;
  for (;;) {
    ssize_t n = read_fn(pipe.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{pipe.get(), POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      // The text is cut here, but the writer must still find a reader; a descriptor that fails the
      // same way twice in a row cannot be read at all.
      if (errno == last_error) break;
      last_error = errno;
      keeping = false;
      continue;
    }
    last_error = 0;
    if (!keeping) continue;
    kept.append(chunk.data(), static_cast<size_t>(n));
    if (kept.size() > limit) kept.erase(0, kept.size() - limit);
  }
  pipe.reset();
  return utf8::make_valid(kept);
}

Result<CheckRun> run(const std::filesystem::path& folder, std::string_view command, std::chrono::nanoseconds limit,
                     std::chrono::nanoseconds poll) {
  process::Command cmd = system::shells::shell_command(std::string(command));
  if (::access(cmd.program.c_str(), X_OK) != 0) return fail("No shell was found to run the check in.");
  cmd.dir(folder);
  cmd.set_env("CI", "1").set_env("NO_COLOR", "1").set_env("FORCE_COLOR", "0").set_env("CLICOLOR", "0");

  auto start = Clock::now();
  auto spawned = system::contained::spawn(cmd, process::Stdio::Null);
  if (!spawned) return fail("The check command didn't start: " + spawned.error().message);
  auto& [child, range] = *spawned;

  std::optional<Reader> out, err;
  try {
    out.emplace(std::move(child.out));
    err.emplace(std::move(child.err));
  } catch (const std::system_error& e) {
    range.stop();
    return fail(std::string("The check command's output could not be read: ") + e.what());
  }

  CheckRun result;
  auto deadline = start + limit;
  for (;;) {
    auto status = child.try_wait();
    if (status && !status->known()) {
      // Someone else reaped it, so how it ended is lost; whatever it left running is not left
      // running without a limit.
      range.stop();
      return fail("The check command could not be waited for: " + system::os_error_text(ECHILD));
    }
    if (status) {
      range.stop();
      result.succeeded = status->success();
      break;
    }
    if (Clock::now() >= deadline) {
      range.stop();
      child.wait();
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(poll);
  }
  result.duration = Clock::now() - start;

  result.output = out->join();
  std::string error_text = err->join();
  if (!unicode::trim(error_text).empty()) {
    if (!result.output.empty() && !result.output.ends_with('\n')) result.output += '\n';
    result.output += error_text;
  }
  return result;
}

}  // namespace quorbelin::checks::run
