/*
 * Parses /proc/<pid>/stat into Process records and answers questions about them. Each lookup goes
 * through read_stat and fields_after_name; read_one turns the fields into a record, and read_all
 * does this for every numeric entry of /proc. Tree and session queries work on the snapshot alone,
 * while signal and group_alive look at /proc again at the time of the call. Nothing is cached
 * between calls, so a process may vanish between any two steps, and a failed read then counts as
 * "not there".
 */
#include "system/processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "system/fs.h"

namespace quorbelin::system::processes {
namespace {

std::optional<std::string> read_stat(int32_t pid) {
  return fs::detail::read_utf8("/proc/" + std::to_string(pid) + "/stat");
}

// The white-space separated fields after the command name, which is in parentheses and may itself
// hold ")" and spaces: field 0 is the state, 1 the parent, 2 the group, 3 the session, 19 the start.
std::vector<std::string_view> fields_after_name(std::string_view stat) {
  std::vector<std::string_view> fields;
  // For "7 (a) b) S 1 7 7" the first ")" would make "b)" the state; the last one leaves "S" as
  // field 0.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    size_t j = i;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  return fields;
}

// The whole text must be a number: "12" gives 12, while "self", "12x", an empty text and a value
// outside 32 bits give nullopt. std::from_chars rejects a leading "+", so it is removed first.
std::optional<int32_t> to_i32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Names in /proc that are not numbers are skipped. When /proc cannot be opened `f` is never
// called, so read_all then returns an empty snapshot.
template <class F>
void for_each_pid(F&& f) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    if (auto pid = to_i32(entry->d_name)) f(*pid);
  }
  ::closedir(dir);
}

}  // namespace

std::optional<Process> read_one(int32_t pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  auto f = fields_after_name(*stat);
  // The field count is checked before each index is used: f[1] needs 2 fields, f[3] needs 4 and
  // f[19] needs 20. The start time stays text because it is only compared for equality.
  if (f.size() < 2 || f[0] == "Z") return std::nullopt;
  auto parent = to_i32(f[1]);
  if (!parent || f.size() < 4) return std::nullopt;
  auto session = to_i32(f[3]);
  if (!session || f.size() < 20) return std::nullopt;
  return Process{pid, *parent, *session, std::string(f[19])};
}

Snapshot read_all() {
  Snapshot snapshot;
  for_each_pid([&](int32_t pid) {
    if (auto p = read_one(pid)) snapshot.processes.push_back(std::move(*p));
  });
  return snapshot;
}

std::vector<Process> Snapshot::tree(int32_t root) const {
  std::vector<Process> result;
  for (const auto& p : processes)
    if (p.pid == root) result.push_back(p);
  // The root id is searched even when it has no entry itself, so children that still name an
  // exited parent are found.
  std::vector<int32_t> stack{root};
  while (!stack.empty()) {
    int32_t parent = stack.back();
    stack.pop_back();
    for (const auto& p : processes) {
      if (p.parent != parent || p.pid == root) continue;
      // An entry goes on the stack only when it is new to the result, so the loop ends even if
      // parent ids form a cycle.
      if (std::find(result.begin(), result.end(), p) != result.end()) continue;
      result.push_back(p);
      stack.push_back(p.pid);
    }
  }
  return result;
}

std::vector<Process> Snapshot::session(int32_t id) const {
  std::vector<Process> result;
  if (id <= 1) return result;
  for (const auto& p : processes)
    if (p.session == id) result.push_back(p);
  return result;
}

void signal(const Process& process, int sig) {
  // kill gives special meaning to ids below 1: 0 is the caller's own group and negative numbers
  // are groups or everything. Id 1 is init.
  if (process.pid < 2 || process.pid == ::getpid()) return;
  auto now = read_one(process.pid);
  if (now && now->start == process.start) ::kill(process.pid, sig);
}

bool group_alive(int32_t group) {
  // Signal 0 only tests for existence, and a group without any member ends here before /proc is
  // read. Zombies pass this test, so the states are checked below.
  if (group <= 0 || ::kill(-group, 0) != 0) return false;
  // The leader first: usually it is the live member, and then no scan is needed.
  auto is_live_member = [group](int32_t pid) {
    auto stat = read_stat(pid);
    if (!stat) return false;
    auto f = fields_after_name(*stat);
    return f.size() >= 3 && f[0] != "Z" && to_i32(f[2]) == group;
  };
  if (is_live_member(group)) return true;
  bool found = false;
  // for_each_pid cannot stop early, but once `found` is set the remaining ids cost no further stat
  // read.
  for_each_pid([&](int32_t pid) { found = found || is_live_member(pid); });
  return found;
}

}  // namespace quorbelin::system::processes
