/*
 * Finds, judges and ends the processes around a terminal's shell, working from snapshots of the
 * process table. A process is identified by pid and start time together, so a reused pid is not
 * mistaken for the old process. For a live terminal, `descendants` gathers the range and remembers
 * it in `term.known`; `inspect`, `close` and `kill` build on that memory, so a process seen once
 * stays in the range after it leaves the shell's tree. For dead runs, `sweep` has only the folders
 * that `create_dir` and `record` wrote, and starts from the pid and start noted there.
 */
#include "terminal/range.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "system/dirs.h"
#include "system/fs.h"

namespace quorbelin::terminal::range {
namespace {

namespace stdfs = std::filesystem;
namespace processes = system::processes;

constexpr std::string_view kTarget = "quorbelin_server::terminal::range";
// The run folder's note of the boot it was made in: process ids of another boot name nothing.
constexpr std::string_view kBootFile = "boot";

// The whole text must be the number: "12x" and an empty text give nothing. The plus sign is
// removed first because from_chars does not accept one.
std::optional<int32_t> parse_i32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Start times are compared as numbers because text order differs: "999" sorts after "1000".
std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool same(const Process& a, const Process& b) { return a.pid == b.pid && a.start == b.start; }

bool holds(const std::vector<Process>& list, const Process& p) {
  return std::any_of(list.begin(), list.end(), [&](const Process& q) { return same(p, q); });
}

std::optional<processes::Snapshot> snapshot() {
  auto all = processes::read_all();
  // A readable process table always lists this process; an empty one could not be read.
  if (all.processes.empty()) return std::nullopt;
  return all;
}

void remove_tree(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

std::string pids(const std::vector<Process>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : ", ") + std::to_string(p.pid);
  return out;
}

// Signals through the process layer, which reads the process again and sends only when its start
// time is the one recorded, and never to pid 0, 1 or this process.
void signal_each(const std::vector<Process>& list, int sig) {
  for (const auto& p : list) processes::signal(p, sig);
}

// The processes a terminal folder of a dead run left: the old shell with its tree and session while
// it still runs; when it is gone, the members of its session that started after it (earlier ones
// took over a reused session id and are not its).
std::vector<Process> leftovers(int32_t pid, const std::string& start) {
  // An unreadable process table gives an empty list, which the caller cannot tell from a shell
  // that left nothing.
  auto snap = snapshot();
  if (!snap) return {};
  auto alive = std::find_if(snap->processes.begin(), snap->processes.end(),
                            [&](const Process& p) { return p.pid == pid; });
  if (alive != snap->processes.end()) {
    if (alive->start != start) return {};  // the id now belongs to another process
    auto targets = snap->tree(pid);
    // The session adds processes whose parent has ended: they have dropped out of the shell's tree
    // but still carry its session id.
    join(targets, snap->session(pid));
    return targets;
  }
  auto shell_start = parse_u64(start);
  if (!shell_start) return {};
  std::vector<Process> targets;
  for (const auto& p : snap->session(pid)) {
    auto started = parse_u64(p.start);
    // An equal start counts as the shell's own. With a shell started at 500, members started at
    // 500 and 620 are taken and one started at 480 is left alone.
    if (started && *started >= *shell_start) targets.push_back(p);
  }
  return targets;
}

// Ends what one terminal folder of a dead run names; true when nothing of it is left.
bool sweep_terminal(const stdfs::path& folder) {
  auto text = system::fs::detail::read_utf8(folder / "shell");
  auto shell = text ? read_shell_file(*text) : std::nullopt;
  // Without a readable record there is no process to look for, so the folder is simply deleted.
  if (!shell) {
    remove_tree(folder);
    return true;
  }
  auto targets = leftovers(shell->pid, shell->start);
  if (!targets.empty()) {
    log_info(kTarget, "ending what a terminal left running when Quorbelin was killed: {}", pids(targets));
    signal_each(targets, SIGTERM);
    auto remaining = wait_for(targets);
    signal_each(remaining, SIGKILL);
    auto left = wait_for(remaining);
    if (!left.empty()) {
      log_warning(kTarget, "{}", still_running(left));
      // The folder stays, and with it the "shell" file, so a later sweep in the same boot can try
      // again.
      return false;
    }
  }
  remove_tree(folder);
  return true;
}

}  // namespace

std::optional<std::string> boot_id() {
  auto text = system::fs::detail::read_utf8("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (text->ends_with('\n')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

std::string encode(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  return out;
}

const std::optional<std::string>& instance() {
  // The static is initialised once, even with several threads calling. A failed read is kept too:
  // the name then stays absent for the whole run.
  static const std::optional<std::string> name = []() -> std::optional<std::string> {
    auto own = processes::read_one(static_cast<int32_t>(::getpid()));
    if (!own) return std::nullopt;
    return fmt::format("{}-{}", own->pid, encode(own->start));
  }();
  return name;
}

Status write_private(const stdfs::path& path, std::string_view bytes) {
  return system::fs::write_private(path, bytes);
}

std::optional<stdfs::path> create_dir(const stdfs::path& cache) {
  const auto& run = instance();
  if (!run) return std::nullopt;
  stdfs::path run_dir = cache / "shells" / *run;
  if (!system::fs::create_private_dirs(run_dir)) return std::nullopt;
  std::error_code ec;
  // The first terminal of a run writes the boot note and later ones find it. If the write fails, a
  // later sweep treats the run as one of another boot and deletes it without ending its processes.
  if (!stdfs::exists(run_dir / kBootFile, ec)) {
    if (auto boot = boot_id()) (void)write_private(run_dir / kBootFile, *boot);
  }
  stdfs::path folder = run_dir / uuid::v4();
  // Plain mkdir fails when the folder already exists, so a returned folder is always newly made,
  // and it is private from its first moment.
  if (::mkdir(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

void record(const stdfs::path& folder, const Process& shell) {
  auto written = write_private(folder / "shell", fmt::format("{}\n{}", shell.pid, shell.start));
  if (!written) log_warning(kTarget, "could not note the terminal's shell: {}", written.error());
}

std::optional<Process> read_shell_file(std::string_view text) {
  size_t feed = text.find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  auto pid = parse_i32(text.substr(0, feed));
  if (!pid) return std::nullopt;
  // The file holds no values for the two middle fields, so they are 0; comparisons here use only
  // pid and start. Everything after the first line feed is the start, unchanged.
  return Process{*pid, 0, 0, std::string(text.substr(feed + 1))};
}

void join(std::vector<Process>& list, const std::vector<Process>& more) {
  for (const auto& p : more)
    if (!holds(list, p)) list.push_back(p);
}

std::string still_running(const std::vector<Process>& list) {
  return fmt::format("Could not end the terminal's processes {}", pids(list));
}

// A pid that now belongs to a process with another start counts as ended. The table is read at
// least once before the deadline matters, and an empty list returns after that first reading.
std::vector<Process> wait_for(const std::vector<Process>& list) {
  auto deadline = clock::now() + std::chrono::seconds(1);
  while (true) {
    auto snap = snapshot();
    if (!snap) return list;
    std::vector<Process> alive;
    for (const auto& p : list)
      if (holds(snap->processes, p)) alive.push_back(p);
    if (alive.empty() || clock::now() >= deadline) return alive;
    clock::sleep_for(std::chrono::milliseconds(25));
  }
}

std::vector<Process> descendants(Term& term, const processes::Snapshot& snapshot) {
  // Held to the end, so that two callers cannot each take the remembered list and lose what the
  // other added.
  std::lock_guard lock(term.known_mutex);
  std::vector<Process> list = std::move(term.known);
  term.known.clear();
  if (term.pid && term.shell) {
    auto tree = snapshot.tree(*term.pid);
    // The tree and session are used only if the recorded shell is really in them; otherwise the
    // pid may have passed to a stranger whose processes must not be signalled.
    if (holds(tree, *term.shell)) {
      list.insert(list.end(), tree.begin(), tree.end());
      auto session = snapshot.session(*term.pid);
      list.insert(list.end(), session.begin(), session.end());
    }
  }
  std::vector<Process> kept;
  for (const auto& p : list) {
    if (term.pid && p.pid == *term.pid) continue;
    // Drops what has ended and what is listed twice, since a child of the shell is usually in both
    // its tree and its session.
    if (!holds(snapshot.processes, p) || holds(kept, p)) continue;
    kept.push_back(p);
  }
  term.known = kept;
  return kept;
}

void signal_shell(Term& term, bool force) {
  if (term.shell) {
    processes::signal(*term.shell, force ? SIGKILL : SIGTERM);
    return;
  }
  std::lock_guard lock(term.killer);
  if (term.kill_child) term.kill_child();
}

std::vector<Process> stop_descendants(Term& term) {
  auto snap = snapshot();
  if (!snap) return {};
  auto first = descendants(term, *snap);
  signal_each(first, SIGTERM);
  auto remaining = wait_for(first);
  // A second look catches processes started during the wait. They join the survivors and get
  // SIGKILL without a SIGTERM first.
  if ((snap = snapshot())) join(remaining, descendants(term, *snap));
  signal_each(remaining, SIGKILL);
  auto left = wait_for(remaining);
  snap = snapshot();
  if (!snap) return left;
  join(left, descendants(term, *snap));
  // `left` was judged on an earlier snapshot, so whatever has ended since then is removed before
  // it is reported as a failure.
  std::erase_if(left, [&](const Process& p) { return !holds(snap->processes, p); });
  return left;
}

namespace {

// Waits up to a second, on the engine's clock, for the shell to have ended.
bool shell_ended(Term& term) {
  // `term.exited` is set by another thread once the shell has been waited for; this loop only
  // watches the flag.
  auto deadline = clock::now() + std::chrono::seconds(1);
  while (!term.exited.load()) {
    if (clock::now() >= deadline) return false;
    clock::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace

Status close(Term& term) {
  // The range goes first, while the living shell still leads to its tree and session. Once the
  // shell is gone, only processes already remembered in `term.known` can be found.
  if (auto left = stop_descendants(term); !left.empty()) return std::unexpected(still_running(left));
  if (!term.exited.load()) {
    signal_shell(term, false);
    if (!shell_ended(term)) {
      signal_shell(term, true);
      if (!shell_ended(term))
        return std::unexpected(fmt::format("Could not end the terminal's shell {}", term.pid.value_or(0)));
    }
  }
  if (auto left = stop_descendants(term); !left.empty()) return std::unexpected(still_running(left));
  return {};
}

void kill(Term& term) {
  auto kill_range = [&] {
    std::vector<Process> range;
    if (auto snap = snapshot()) {
      range = descendants(term, *snap);
    } else {
      // Without a process table the last remembered range is used; each signal still checks the
      // process's start time.
      std::lock_guard lock(term.known_mutex);
      range = term.known;
    }
    signal_each(range, SIGKILL);
  };
  kill_range();
  if (!term.exited.load()) signal_shell(term, true);
  // The second pass catches what the shell started between the first snapshot and its own SIGKILL.
  kill_range();
}

std::pair<Activity, uint64_t> inspect(Term& term) {
  Activity act = Activity::Unknown;
  uint64_t changes = 0;
  if (term.activity && term.pid) std::tie(act, changes) = term.activity->inspect(*term.pid);

  Activity verdict = Activity::Unknown;
  auto snap = snapshot();
  if (snap && term.pid) {
    auto range = descendants(term, *snap);
    auto tree = snap->tree(*term.pid);
    auto holder = std::find_if(tree.begin(), tree.end(), [&](const Process& p) { return p.pid == *term.pid; });
    bool held = holder != tree.end();
    // Any living process in the range makes the terminal busy, even a background job while the
    // shell sits at its prompt.
    if (!range.empty()) {
      verdict = Activity::Busy;
    } else if (term.exited.load() && !held) {
      // The shell has ended and its pid is free, so a process still carrying that session id is
      // something it left behind.
      bool left = std::any_of(snap->processes.begin(), snap->processes.end(),
                              [&](const Process& p) { return p.session == *term.pid; });
      verdict = left ? Activity::Busy : Activity::Idle;
    } else if (!held || !term.shell || !same(*holder, *term.shell)) {
      // Either the pid is gone but the exit is not yet noted, or it belongs to a process other
      // than the recorded shell; neither allows a judgement.
      verdict = Activity::Unknown;
    } else {
      std::lock_guard lock(term.master);
      pid_t foreground = term.master_fd >= 0 ? ::tcgetpgrp(term.master_fd) : -1;
      if (foreground <= 0)
        verdict = Activity::Unknown;
      else
        verdict = foreground == *term.pid ? act : Activity::Busy;
    }
  }
  // Joining the count and the verdict lets either one move the mark: a count going from 3 to 4
  // raises it even when the verdict stays the same.
  std::string text = fmt::format("{}:{}", changes, label(verdict));
  std::lock_guard lock(term.report_mutex);
  if (text != term.report_text) {
    term.report_text = text;
    ++term.mark;
  }
  return {verdict, term.mark};
}

void sweep(const stdfs::path& cache) {
  std::error_code ec;
  stdfs::directory_iterator runs(cache / "shells", ec);
  if (ec) return;
  const auto& own = instance();
  auto boot = boot_id();
  for (const auto& entry : runs) {
    std::string name = entry.path().filename().string();
    size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    auto pid = parse_i32(std::string_view(name).substr(0, dash));
    if (!pid) continue;
    if (own && name == *own) continue;
    // The run is still alive. For a folder "812-4711", process 812 exists and its encoded start is
    // "4711"; the start must be encoded because the folder name holds it that way.
    if (auto p = processes::read_one(*pid); p && encode(p->start) == name.substr(dash + 1)) continue;
    // A run of an earlier boot (or one that never noted its boot) names processes of another life
    // of the machine: its folder goes, and nothing is signalled.
    auto noted = system::fs::detail::read_utf8(entry.path() / kBootFile);
    if (!boot || !noted || *noted != *boot) {
      remove_tree(entry.path());
      continue;
    }
    bool keep = false;
    stdfs::directory_iterator terminals(entry.path(), ec);
    if (!ec) {
      for (const auto& folder : terminals) {
        if (folder.path().filename() == kBootFile) continue;
        if (!sweep_terminal(folder.path())) keep = true;
      }
    }
    ec.clear();
    // One terminal with survivors keeps the run folder and its boot note, without which a later
    // sweep would not try again.
    if (!keep) remove_tree(entry.path());
  }
}

void sweep() {
  const auto& d = system::dirs::dirs();
  // An empty cache path would turn "shells" into a path relative to the working directory.
  if (d.cache.empty()) return;
  sweep(d.cache);
}

}  // namespace quorbelin::terminal::range
