// The bounded-waits check: refuses shell commands that wait or poll in a `while` or `until` loop
// with `sleep` and no time limit, and wait loops that grep for cargo's coloured status words. It
// looks into `sh -c` scripts, `eval` arguments, here-documents read by a shell and command
// substitutions, up to eight levels deep; a `timeout` wrapper on the way bounds what runs under it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/builtin/shell.h"

namespace quorbelin::plugins::builtin::bounded_waits {

inline constexpr std::string_view kLoopText =
    "This wait/poll loop has no time limit. Wrap it in timeout N (for example timeout 300 sh -c ...) and make it "
    "also end on failure.";
inline constexpr std::string_view kCargoText =
    "This wait greps cargo status words. Cargo colours them (Running\\e[0m), so the pattern never matches and the "
    "wait hangs. Wait on the process instead (pgrep -x NAME, then readlink /proc/PID/exe) or on the port (ss -ltn), "
    "and start the build with CARGO_TERM_COLOR=never.";

// The refusal for `script` (one of the two texts above), or nothing. `timed`: it already runs under
// a time limit; `depth`: how deeply it is nested (above 8 it is not looked into).
std::optional<std::string_view> script(std::string_view text, bool timed, unsigned depth);

// The program a simple command runs, past assignments and wrappers (env, nice, nohup, timeout...).
struct Program {
  std::optional<std::string> name;  // its base name; none when the command holds no program word
  size_t index = 0;                 // its position among the words, or where the search stopped
  bool timed = false;               // a timeout wrapper was passed, or the caller's script was timed
  bool operator==(const Program&) const = default;
};
Program program(std::span<const shell::Token* const> words, bool timed);

// Whether the word is a variable assignment: NAME=..., NAME of ASCII letters, digits and "_", not
// starting with a digit.
bool is_assignment(std::string_view word);

}  // namespace quorbelin::plugins::builtin::bounded_waits
