/*
 * Runs a shell on a new pseudo terminal and carries bytes between it and a Term. start opens the
 * terminal, sets its size and spawns the shell; start_writer gives typed input a thread of its
 * own. pump starts three more: a reader and a waiter send into one bounded channel, and a third
 * gathers what arrives in a Batch and hands it on as text. When that channel is full, the reader
 * waits and output piles up in the terminal instead of in memory. The exit frame goes out once per
 * pump, after the last output or when a grace period is over.
 */
#include "terminal/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fmt/format.h>
#include <thread>

#include "base/utf8.h"
#include "logging/core/log.h"
#include "system/os_error.h"

namespace quorbelin::terminal::pty {
namespace {

namespace process = system::process;

constexpr std::string_view kTarget = "quorbelin_server::terminal::pty";
constexpr size_t kRead = 16'384;
// Gathering stops at this size, but the last read may overshoot it: at most 262143 + 16384 =
// 278527 bytes, which fits the space that Batch::take reserves.
constexpr size_t kBatch = 262'144;

std::string error_text(int code) { return system::os_error_text(code); }

}  // namespace

// Zero becomes 1 and large values are capped, so 900 columns give 500.
uint16_t clamp_rows(uint16_t rows) { return rows == 0 ? 1 : std::min<uint16_t>(rows, 200); }
uint16_t clamp_cols(uint16_t cols) { return cols == 0 ? 1 : std::min<uint16_t>(cols, 500); }

void refused_thread() {
  log_error(kTarget, "could not start a thread: {}", system::last_os_error());
  std::terminate();
}

Result<Started> start(const Launch& launch, uint16_t cols, uint16_t rows) {
  // Both sides close-on-exec from the start: no other child may hold this terminal open.
  process::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  // The order matters: the other side can be opened only after grantpt and unlockpt have
  // succeeded. The chain stops at the first failure, so errno still belongs to that call.
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0)
    return fail(fmt::format("Could not open a terminal: {}", error_text(errno)));
  process::Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail(fmt::format("Could not open a terminal: {}", error_text(errno)));
  struct winsize size {};
  size.ws_row = clamp_rows(rows);
  size.ws_col = clamp_cols(cols);
  // The size is set before the spawn, so the shell sees the right one from its first prompt.
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0)
    return fail(fmt::format("Could not open a terminal: {}", error_text(errno)));

  process::Command command(launch.program);
  command.append(launch.args).dir(launch.cwd).on_terminal(slave.get());
  command.clear_env = true;
  for (const auto& [name, value] : launch.env) command.set_env(name, value);
  auto child = process::spawn(command);
  if (!child) return fail(fmt::format("Could not start {}: {}", launch.program, child.error().message));
  // Only the shell and what it starts hold the terminal now: the reader sees the end of output
  // once they are all gone.
  slave.reset();
  return Started{std::move(master), std::move(*child)};
}

void Batch::take(Pump message) {
  if (auto* out = std::get_if<message::Output>(&message)) {
    // Room for a whole batch and the read that ends it, taken once: growing by doubling would hold
    // twice that through a flood.
    if (bytes.empty() && bytes.capacity() < kBatch + kRead) bytes.reserve(kBatch + kRead);
    bytes += out->bytes;
  } else if (std::holds_alternative<message::Ended>(message)) {
    ended = true;
  } else {
    // The arrival time is kept with the code because the grace period in pump is counted from it.
    exit.emplace(std::get<message::Exit>(message).code, clock::now());
  }
}

std::string Batch::whole() {
  // Holds back a character cut off at the end of the batch: after the first two bytes of a
  // three-byte character, `keep` is 2 and they wait for the third. Once the output has ended
  // nothing can complete it, so everything goes out and make_valid deals with the rest.
  size_t keep = ended ? 0 : utf8::incomplete_tail(bytes);
  std::string_view used(bytes.data(), bytes.size() - keep);
  if (keep == 0 && utf8::is_valid(used)) {
    // The usual case: the gathered bytes go out as they are, without a copy beside them.
    std::string text = std::move(bytes);
    // A moved-from string has unspecified content, so a fresh one makes sure the next batch starts
    // empty.
    bytes = std::string();
    return text;
  }
  std::string text = utf8::make_valid(used);
  bytes.erase(0, used.size());
  return text;
}

void start_writer(const std::shared_ptr<Term>& term, process::Fd writer) {
  auto [tx, rx] = channel::unbounded<std::string>();
  term->input = std::move(tx);
  // The Term holds the sending side, so a strong reference here would keep both alive forever.
  // With a weak one, dropping the Term closes the channel and ends the thread.
  std::weak_ptr<Term> weak = term;
  detached([rx = std::move(rx), fd = std::move(writer), weak]() mutable {
    while (auto chunk = rx.recv()) {
      std::string_view rest = *chunk;
      while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          std::string text = error_text(n < 0 ? errno : EIO);
          if (auto t = weak.lock()) {
            std::lock_guard lock(t->input_mutex);
            // Only the first error is kept, so later failures do not hide the cause.
            if (!t->input_error) t->input_error = text;
          }
          // Leaves only the inner loop: the rest of this chunk is dropped, and the thread goes on
          // to the next.
          break;
        }
        rest.remove_prefix(size_t(n));
      }
    }
  });
}

void pump(uint32_t id, std::shared_ptr<Term> term, process::Fd reader, std::shared_ptr<process::Child> child,
          const Timing& timing) {
  auto [tx, rx] = channel::bounded<Pump>(std::max<size_t>(timing.queued_reads, 1));

  detached([tx, fd = std::move(reader)]() mutable {
    std::string buffer(kRead, '\0');
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // On Linux, reading fails with EIO once the last holder of the other side is gone, so an
      // error here is the normal end of output.
      if (n <= 0) break;
      if (!tx.send(message::Output{buffer.substr(0, size_t(n))})) break;
    }
    tx.send(message::Ended{});
  });

  detached([tx, child, term]() mutable {
    process::ExitStatus status = child->wait();
    std::optional<uint32_t> code;
    // A known status without an exit code counts as 1; an unknown status stays empty.
    if (status.known()) code = status.code() ? uint32_t(*status.code()) : 1u;
    term->exited = true;
    tx.send(message::Exit{code});
  });
  // Drops this function's own sender. Otherwise the channel would never disconnect and the
  // gathering thread would wait forever.
  tx.reset();

  detached([rx = std::move(rx), term = std::move(term), id, timing]() mutable {
    Batch batch;
    bool sent = false, settled = false;
    for (;;) {
      std::expected<Pump, channel::RecvError> got;
      // Waits without limit until the exit is known, then only for what is left of the grace
      // period, so a background process that still holds the terminal cannot delay the exit frame.
      // After that frame it waits without limit again.
      if (!batch.exit || settled) {
        got = rx.recv();
      } else {
        clock::Duration left = batch.exit->second + timing.exit_grace - clock::now();
        got = left > clock::Duration::zero() ? rx.recv_for(left) : rx.try_recv();
      }
      if (!got && got.error() == channel::RecvError::Disconnected) break;
      if (got) batch.take(std::move(*got));
      if (!batch.bytes.empty()) {
        clock::Instant end = clock::now() + timing.window;
        while (batch.bytes.size() < kBatch) {
          clock::Duration left = end - clock::now();
          auto more = left > clock::Duration::zero() ? rx.recv_for(left) : rx.try_recv();
          if (!more) break;
          batch.take(std::move(*more));
        }
        std::string text = batch.whole();
        // The text is empty when the batch held nothing but the start of a cut character, which
        // stays in the batch.
        if (!text.empty()) term->output(std::move(text));
      }
      if (batch.exit && !sent && (batch.ended || clock::now() - batch.exit->second >= timing.exit_grace)) {
        term->exit_frame(id, batch.exit->first);
        sent = settled = true;
      }
    }
    // The channel closed before an exit frame went out, so it is sent now, without a code if no
    // exit arrived.
    if (!sent) term->exit_frame(id, batch.exit ? batch.exit->first : std::nullopt);
  });
}

}  // namespace quorbelin::terminal::pty
