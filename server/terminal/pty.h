// A terminal's shell on a pseudo-terminal, and the pump that moves what it prints to the pages.
//
//   auto started = TRY(pty::start(launch, cols, rows));       // "Could not start /bin/zsh: …"
//   pty::pump(id, term, std::move(started.reader), std::move(started.child));
//
// The pump is three threads per terminal around one channel: a reader of the pseudo-terminal, a
// waiter for the shell's end, and a consumer that gathers output for a short window into one frame
// (never splitting a character) and reports the exit after the last output, yet at most a grace
// period after the shell ended. The channel is bounded: when the pages are behind, the reader waits
// and the shell's writes block as in any terminal, instead of the engine's memory growing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.h"
#include "base/result.h"
#include "system/process.h"
#include "terminal/launch.h"
#include "terminal/term.h"

namespace quorbelin::terminal::pty {

struct Timing {
  clock::Duration window = std::chrono::milliseconds(8);
  clock::Duration exit_grace = std::chrono::milliseconds(200);
  // Output read but not yet taken by the consumer, in reads of at most 16 KiB.
  size_t queued_reads = 64;
};

// Rows and columns as the terminal takes them: 0 becomes 1, at most 200 rows and 500 columns.
uint16_t clamp_rows(uint16_t rows);
uint16_t clamp_cols(uint16_t cols);

struct Started {
  system::process::Fd master;
  system::process::Child child;
};

// Opens a pseudo-terminal of the clamped size and starts the launch on it with exactly its
// environment. "Could not open a terminal: …" or "Could not start <program>: …".
Result<Started> start(const Launch& launch, uint16_t cols, uint16_t rows);

namespace message {
struct Output {
  std::string bytes;
};
struct Ended {};
struct Exit {
  std::optional<uint32_t> code;
};
}  // namespace message
using Pump = std::variant<message::Output, message::Ended, message::Exit>;

// What the consumer gathered and has not handed on.
struct Batch {
  std::string bytes;
  std::optional<std::pair<std::optional<uint32_t>, clock::Instant>> exit;
  bool ended = false;

  void take(Pump message);
  // The gathered text: invalid bytes become U+FFFD, but a character still incomplete at the end
  // waits for its rest unless the output has ended.
  std::string whole();
};

// Starts the reader, the waiter and the consumer; returns at once. `reader` is the terminal's master
// side (a descriptor of the pump's own).
void pump(uint32_t id, std::shared_ptr<Term> term, system::process::Fd reader,
          std::shared_ptr<system::process::Child> child, const Timing& timing = {});

// Starts the terminal's writer thread on a descriptor of its own; it sets `term->input`.
void start_writer(const std::shared_ptr<Term>& term, system::process::Fd writer);

[[noreturn]] void refused_thread();
// Starts a detached thread; a refused thread start ends the engine.
template <class F>
void detached(F&& work) {
  try {
    std::thread(std::forward<F>(work)).detach();
  } catch (const std::system_error&) {
    refused_thread();
  }
}

}  // namespace quorbelin::terminal::pty
