/*
 * Drains two pipes at once, one thread each, so a child that fills one of them is not blocked
 * while the other is read. Collecting waits for both readers, wakes any still polling, and joins
 * them; only after that may the texts be read, as they are filled without a lock.
 */
#include "plugins/output.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorbelin::plugins::output {

Output::Output(system::process::Fd out, system::process::Fd err)
    : out_(std::move(out)), err_(std::move(err)), wake_(::eventfd(0, EFD_CLOEXEC)) {
  start(out_thread_, out_, out_text_);
  start(err_thread_, err_, err_text_);
}

void Output::collect(clock::Duration limit) {
  {
    std::unique_lock lock(mutex_);
    clock::wait_for(ended_changed_, lock, limit, [&] { return ended_ == started_; });
  }
  // Nobody reads this counter back, so a single write stays visible to both readers.
  if (wake_) {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void Output::start(std::thread& thread, const system::process::Fd& fd, std::string& into) {
  if (!fd || !wake_) return;
  try {
    thread = std::thread([this, in = fd.get(), &into] { read_to_end(in, into); });
    // Counted only once the thread exists; otherwise the wait would expect an end that never
    // comes.
    ++started_;
  } catch (const std::system_error&) {
    // No thread for this stream: it reads as empty.
  }
}

void Output::read_to_end(int fd, std::string& into) {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before reading, so a pipe that never falls silent cannot hold up the stop.
    if (fds[1].revents != 0) break;  // given up
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // the end, or a read error: what was read stands
    }
  }
  std::lock_guard lock(mutex_);
  ++ended_;
  ended_changed_.notify_all();
}

}  // namespace quorbelin::plugins::output
