/*
 * Finds out whether an interactive zsh or bash sits idle at its prompt, by having the shell report
 * it. Before launch, prepare writes a startup file with prompt hooks into a private folder and
 * points the launch at it. The hooks overwrite one state file with "pid:sequence:activity", and
 * inspect reads that file and judges it against the shell's pid. Anything missing, malformed or
 * marked stale comes out as Unknown, not as a guess.
 */
#include "terminal/activity.h"

#include <fmt/format.h>

#include <initializer_list>

#include "base/utf8.h"
#include "logging/core/log.h"
#include "system/fs.h"
#include "system/shells.h"
#include "terminal/range.h"

namespace quorbelin::terminal {
namespace {

namespace stdfs = std::filesystem;

// A file that gives no text reads as empty, which judge_report turns into Unknown.
std::string read_text(const stdfs::path& path) {
  return system::fs::detail::read_utf8(path).value_or("");
}

// Replaces the placeholders in one pass over the template, so a value that happens to hold another
// placeholder's name (a ZDOTDIR of "@STATE@") is never replaced again.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '@') {
      for (const auto& [name, value] : values) {
        if (text.substr(i).starts_with(name)) {
          out.append(value);
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    // An @ that begins no known placeholder is copied like any other character, so shell code in
    // the template may use it.
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::string_view label(Activity activity) {
  switch (activity) {
    case Activity::Idle:
      return "idle";
    case Activity::Busy:
      return "busy";
    case Activity::Unknown:
      break;
  }
  return "unknown";
}

namespace activity {

// zsh reads this as .zshenv because ZDOTDIR points at the folder. The first line puts the user's
// own ZDOTDIR back, so the later startup files come from the usual place. The hooks are added at
// the first prompt, after those files have run, and the init function then removes itself. A
// prompt counts as idle only with an empty buffer and the start context. Traps or zle -F handlers
// make it unknown, since they can run code while the prompt waits.
const std::string_view kZshText =
    R"zsh(@ZDOTDIR@
[[ ! -r ${ZDOTDIR:-$HOME}/.zshenv ]] || builtin source "${ZDOTDIR:-$HOME}/.zshenv"
typeset -g __quorbelin_shell_pid=$$ __quorbelin_shell_sequence=0
__quorbelin_shell_activity() {
  (( ZSH_SUBSHELL == 0 && $$ == __quorbelin_shell_pid )) || return
  (( ++__quorbelin_shell_sequence ))
  builtin printf '%s:%s:%s\n' "$$" "$__quorbelin_shell_sequence" "$1" >| @STATE@
  return 0
}
__quorbelin_shell_idle() {
  { builtin trap; zle -F; } >| @GUARDS@
  if [[ $CONTEXT != start || -n $BUFFER ]]; then __quorbelin_shell_activity busy
  elif [[ -s @GUARDS@ || -n ${(k)functions[(I)TRAP*]} ]]; then __quorbelin_shell_activity unknown
  else __quorbelin_shell_activity idle; fi
}
__quorbelin_shell_busy() { __quorbelin_shell_activity busy }
__quorbelin_shell_init() {
  autoload -Uz add-zle-hook-widget add-zsh-hook
  add-zle-hook-widget line-init __quorbelin_shell_idle
  add-zle-hook-widget line-finish __quorbelin_shell_busy
  add-zsh-hook preexec __quorbelin_shell_busy
  precmd_functions=(${precmd_functions:#__quorbelin_shell_init})
}
typeset -ga precmd_functions
precmd_functions+=(__quorbelin_shell_init)
)zsh";

// Bash reads this in place of ~/.bashrc, so it sources that file first. PS0 needs bash 4.4, and
// read-only prompt variables leave the hooks out. The idle hook returns the status it found, so
// the user's $? survives. PS0 is expanded in a subshell, which cannot raise the counter, so it
// reuses the number: "42:5:idle", then "42:5:busy", then "42:6:idle".
const std::string_view kBashText =
    R"bash([[ ! -r ~/.bashrc ]] || builtin source ~/.bashrc
if (( BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4) )) && [[ ! $(declare -p PROMPT_COMMAND PS0 2>/dev/null) =~ declare\ -[^[:space:]]*r ]]; then
  __quorbelin_shell_pid=$BASHPID; __quorbelin_shell_sequence=0
  __quorbelin_shell_idle() {
    local result=$?
    if [[ $BASHPID == "$__quorbelin_shell_pid" ]]; then
      (( ++__quorbelin_shell_sequence ))
      local activity=idle
      builtin trap -p >| @GUARDS@
      [[ ! -s @GUARDS@ ]] || activity=unknown
      builtin printf '%s:%s:%s\n' "$BASHPID" "$__quorbelin_shell_sequence" "$activity" >| @STATE@
    fi
    return "$result"
  }
  if [[ $(declare -p PROMPT_COMMAND 2>/dev/null) == "declare -a "* ]]; then
    PROMPT_COMMAND+=(__quorbelin_shell_idle)
  else
    PROMPT_COMMAND="${PROMPT_COMMAND}"$'\n'"__quorbelin_shell_idle"
  fi
  PS0+=@PS0@
fi
)bash";

// Makes one literal shell word. A single quote cannot be escaped inside single quotes, so the word
// is closed, given an escaped quote and reopened: it's becomes 'it'\''s'.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Accepts exactly three fields. For "42:7:idle" and pid 42, a is 2, b is 4 and the sequence is
// "7". A report caught half written, such as "42:7:id", gives Unknown. The final newline is
// optional because the PS0 hook writes none.
Activity judge_report(std::string_view report, int32_t pid) {
  while (report.ends_with('\n')) report.remove_suffix(1);
  size_t a = report.find(':');
  size_t b = a == std::string_view::npos ? a : report.find(':', a + 1);
  if (b == std::string_view::npos || report.find(':', b + 1) != std::string_view::npos) return Activity::Unknown;
  std::string_view sequence = report.substr(a + 1, b - a - 1);
  bool digits = !sequence.empty() &&
                std::all_of(sequence.begin(), sequence.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || report.substr(0, a) != std::to_string(pid)) return Activity::Unknown;
  std::string_view what = report.substr(b + 1);
  if (what == "idle") return Activity::Idle;
  if (what == "busy") return Activity::Busy;
  return Activity::Unknown;
}

// Changes the launch only after the startup file is written, so on failure the shell starts as it
// would have without hooks, and nullopt tells the caller that no reports will come.
std::optional<ShellActivity> prepare(Launch& launch, const stdfs::path& folder) {
  // Other arguments could change which startup files the shell reads, and the bash branch replaces
  // the whole list.
  if (launch.args != std::vector<std::string>{"-i"}) return std::nullopt;
  std::string name = system::shells::shell_name(launch.program);
  if (name != "zsh" && name != "bash") return std::nullopt;
  stdfs::path state = folder / "state";
  std::string state_q = quote(utf8::make_valid(state.native()));
  std::string guards_q = quote(utf8::make_valid((folder / "guards").native()));
  Status written;
  if (name == "zsh") {
    auto own = launch.env.find("ZDOTDIR");
    std::string first = own == launch.env.end() ? "unset ZDOTDIR" : fmt::format("ZDOTDIR={}", quote(own->second));
    written = range::write_private(folder / ".zshenv",
                                   fill(kZshText, {{"@ZDOTDIR@", first}, {"@STATE@", state_q}, {"@GUARDS@", guards_q}}));
    if (written) launch.env["ZDOTDIR"] = utf8::make_valid(folder.native());
  } else {
    // The path is already quoted for the inner command. The whole snippet is quoted again below,
    // so loading the file stores it as text and bash runs it only when it expands PS0.
    std::string ps0 = fmt::format(
        R"($(builtin printf '%s:%s:busy' "$__quorbelin_shell_pid" "$__quorbelin_shell_sequence" >| {}))", state_q);
    stdfs::path rc = folder / "bashrc";
    written = range::write_private(
        rc, fill(kBashText, {{"@STATE@", state_q}, {"@GUARDS@", guards_q}, {"@PS0@", quote(ps0)}}));
    // Bash wants its long options before the single-letter ones, so -i comes last.
    if (written) launch.args = {"--rcfile", utf8::make_valid(rc.native()), "-i"};
  }
  if (!written) {
    log_warning("quorbelin_server::terminal::activity", "could not write the terminal's prompt hooks: {}", written.error());
    return std::nullopt;
  }
  return ShellActivity(std::move(state));
}

}  // namespace activity

std::pair<Activity, uint64_t> ShellActivity::inspect(int32_t pid) {
  std::string text = read_text(state_);
  std::lock_guard lock(mutex_);
  // Counts differences between reads, not reports: two reports written between two calls raise the
  // number once.
  if (text != seen_.last) {
    seen_.last = text;
    ++seen_.changes;
  }
  Activity answer = Activity::Unknown;
  // A report marked by invalidate stays Unknown until the file's text differs. The sequence number
  // makes the next idle report differ from a marked idle one.
  if (!seen_.stale || *seen_.stale != text) answer = activity::judge_report(text, pid);
  return {answer, seen_.changes};
}

// Marks whatever the file holds now as outdated, for when the last report can no longer be relied
// on. The count goes up although the file is unchanged, so a caller comparing counts notices.
void ShellActivity::invalidate() {
  std::lock_guard lock(mutex_);
  seen_.stale = read_text(state_);
  ++seen_.changes;
}

}  // namespace quorbelin::terminal
