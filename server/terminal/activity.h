// Whether a terminal's shell sits idle at an empty prompt, without reading its screen.
//
// Before a zsh or bash terminal starts, `prepare` writes startup files into the terminal's private
// folder that hook the shell's prompt: from then on the shell itself writes one report line,
// "<pid>:<sequence>:<idle|busy|unknown>", into the folder's "state" file at every prompt and every
// command start. Typed input makes the current report stale until the shell writes the next one.
//
//   auto hooks = activity::prepare(start, folder);           // before the shell starts
//   auto [now, changes] = hooks->inspect(shell_pid);         // later, on any thread
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "terminal/launch.h"

namespace quorbelin::terminal {

enum class Activity : uint8_t { Idle, Busy, Unknown };

std::string_view label(Activity activity);

class ShellActivity {
 public:
  explicit ShellActivity(std::filesystem::path state) : state_(std::move(state)) {}
  // Moved only while nobody else uses it (before the terminal starts).
  ShellActivity(ShellActivity&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  ShellActivity& operator=(ShellActivity&& other) noexcept {
    state_ = std::move(other.state_);
    seen_ = other.seen_;
    return *this;
  }

  // The shell's last report judged for the shell `pid`, and how often the report changed or input
  // was typed: an unchanged count means nothing happened.
  std::pair<Activity, uint64_t> inspect(int32_t pid);

  // Input was typed: the report now on file no longer tells what the shell is doing.
  void invalidate();

  const std::filesystem::path& state() const { return state_; }

 private:
  struct Seen {
    std::string last;
    std::optional<std::string> stale;
    uint64_t changes = 0;
  };
  std::filesystem::path state_;
  std::mutex mutex_;
  Seen seen_;
};

namespace activity {

// What one report line says of the shell `pid`: idle or busy only for a well-formed line
// "<pid>:<digits>:<idle|busy>" (trailing line feeds allowed) naming that shell; otherwise unknown.
Activity judge_report(std::string_view text, int32_t pid);

// Installs the prompt hooks of a zsh or bash started interactively ("-i" alone): bash gets an rc
// file that sources ~/.bashrc first, zsh a ZDOTDIR whose .zshenv restores the person's own
// ZDOTDIR. Any other shell, or a failed write (logged), gets nothing and an unchanged launch.
std::optional<ShellActivity> prepare(Launch& launch, const std::filesystem::path& folder);

// `text` as one single-quoted shell word.
std::string quote(std::string_view text);

// The startup texts with their placeholders ("@ZDOTDIR@", "@STATE@", "@GUARDS@", "@PS0@").
extern const std::string_view kZshText;
extern const std::string_view kBashText;

}  // namespace activity
}  // namespace quorbelin::terminal
