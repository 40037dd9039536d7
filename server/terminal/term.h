// One terminal: the shell on its pseudo-terminal, what the process range saw, and the guarded state
// the pages see (the screen, the history of output, the attached pages). Shared by the registry,
// the pump's threads, the reclaimer and any operation in progress.
//
// Lock order: `closing` first; the registry's mutex and `state_mutex` only briefly and never
// together. Sinks run under `state_mutex` and must not call back into the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "system/process.h"
#include "system/processes.h"
#include "terminal/activity.h"
#include "terminal/screen.h"

namespace quorbelin::terminal {

struct TerminalInfo {
  uint32_t id = 0;
  std::string name;
  std::string cwd;
  bool running = true;
  std::optional<uint32_t> exit_code;
  bool operator==(const TerminalInfo&) const = default;
};

// What a page is sent: output text, or the shell's exit with its code.
struct TerminalFrame {
  enum class Kind { Output, Exit } kind = Kind::Output;
  std::string data;
  std::optional<uint32_t> code;
  static TerminalFrame output(std::string text) { return {Kind::Output, std::move(text), std::nullopt}; }
  static TerminalFrame exit(std::optional<uint32_t> code) { return {Kind::Exit, {}, code}; }
};

struct AttachedTerminal {
  uint32_t attachment = 0;
  TerminalInfo info;
  std::string screen;
};

// Answers whether the frame reached the page; false drops the page.
using Sink = std::function<bool(const TerminalFrame&)>;

struct Follower {
  std::string page;
  Sink sink;
  uint32_t attachment = 0;
};

struct Term;

struct State {
  State(TerminalInfo info, uint16_t rows, uint16_t cols) : info(std::move(info)), screen(rows, cols) {}

  TerminalInfo info;
  // The output exactly as it went out, at most 1 MiB; cut at its front (after a line feed when it
  // can), and then `trimmed` for good.
  std::string history;
  bool trimmed = false;
  Screen screen;
  std::vector<Follower> followers;
  std::optional<uint32_t> control;
  std::optional<clock::Instant> retry_close_at;
  uint64_t idle_mark = 0;
  clock::Instant idle_since{};
  std::optional<clock::Instant> idle_checked;
  uint64_t touches = 0;
  bool closed = false;

  // The typing rule: only the attachment in control writes and resizes a running terminal.
  Status check_control(uint32_t attachment, const Term& term);
  // Sends to every follower, dropping those whose sink fails.
  void send(const TerminalFrame& frame);
  // Drops the followers `pick` chooses.
  void unfollow(const std::function<bool(const Follower&)>& pick);
  // Something happened that a person did: the reclaimer starts counting again.
  void touch() {
    ++touches;
    idle_checked.reset();
  }

 private:
  void hand_over();
};

struct Term {
  Term() : Term(TerminalInfo{}, 1, 1) {}
  Term(TerminalInfo info, uint16_t rows, uint16_t cols) : state(std::move(info), rows, cols) {}

  // The shell as read right after the start, and its id as the start reported it.
  std::optional<system::processes::Process> shell;
  std::optional<int32_t> pid;
  std::optional<ShellActivity> activity;
  std::optional<std::filesystem::path> folder;

  // The master side of the pseudo-terminal (-1 when there is none).
  std::mutex master;
  int master_fd = -1;
  system::process::Fd master_owner;
  // Ends the child when there is no shell record to signal.
  std::mutex killer;
  std::function<void()> kill_child;
  std::atomic<bool> exited{false};

  // Input for the shell, written in order by the terminal's own writer thread, so that a program
  // that reads nothing never holds the caller; the first failure is answered by the next write.
  channel::Sender<std::string> input;
  std::mutex input_mutex;
  std::optional<std::string> input_error;

  // The processes of the range as last seen.
  std::mutex known_mutex;
  std::vector<system::processes::Process> known;
  // The last description `inspect` made, and how often it changed.
  std::mutex report_mutex;
  std::string report_text;
  uint64_t mark = 0;

  // One close at a time.
  std::mutex closing;
  std::mutex state_mutex;
  State state;

  // The pump's consumer alone calls these two.
  void output(std::string text);
  void exit_frame(uint32_t id, std::optional<uint32_t> code);
};

}  // namespace quorbelin::terminal
