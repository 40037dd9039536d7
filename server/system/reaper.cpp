/*
 * Finds processes by a mark in their environment and signals them. A mark joins this process's pid
 * and start time with a random id: engine_of takes the first two apart again, and engine_runs
 * compares them with the live process table. started_by joins the process tree with the marked
 * processes of a single snapshot, and signal_all then sends to that list. end_orphans works the
 * other way round, going through every process and killing those whose mark names an engine that
 * is gone.
 */
#include "system/reaper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/uuid.h"
#include "logging/core/log.h"

namespace quorbelin::system::reaper {
namespace {

constexpr std::string_view kTarget = "quorbelin_server::system::reaper";

// "<pid>.<start>" of this process, read once.
const std::string& engine_prefix() {
  // Kept for the life of the process and never freed, so the reference stays valid during shutdown
  // too.
  static const std::string* prefix = [] {
    auto self = processes::read_one(static_cast<int32_t>(::getpid()));
    return new std::string(fmt::format("{}.{}", ::getpid(), self ? self->start : std::string("0")));
  }();
  return *prefix;
}

// Whether the engine a mark names still runs; true for a mark that cannot be read, which is then
// left alone.
bool engine_runs(std::string_view mark) {
  // `named->start` is a view into `mark`, so the mark must outlive this result.
  auto named = engine_of(mark);
  if (!named) return true;
  auto engine = processes::read_one(named->pid);
  return engine && engine->start == named->start;
}

void add(std::vector<processes::Process>& list, const processes::Process& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

}  // namespace

std::string agent_mark() {
  std::string id = uuid::v4();
  std::erase(id, '-');
  return fmt::format("{}.{}", engine_prefix(), id);
}

std::string environment_value(int32_t pid, std::string_view name) {
  // NUL-separated and not necessarily UTF-8, so read as bytes.
  std::string text;
  int fd = ::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  // Read until end of file, since an environment can be larger than the buffer. An interrupted
  // read is repeated; another error ends the loop and keeps what was read so far.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // value_in returns a view into the local `text`, so the value is copied before that goes away.
  return std::string(value_in(text, name));
}

std::string_view value_in(std::string_view environment, std::string_view name) {
  std::string_view rest = environment;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The length check comes before the index, and the "=" right after the name rules out longer
    // names: "QUORBELIN_AGENT_OF_=1" has "_" in that place.
    if (!name.empty() && entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return {};
}

std::optional<Engine> engine_of(std::string_view mark) {
  size_t dot = mark.find('.');
  // For "12.345.ab" the dots are at 2 and 6, which gives the digits "12" and the start "345". What
  // follows the second dot is not examined.
  size_t second = dot == std::string_view::npos ? dot : mark.find('.', dot + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view digits = mark.substr(0, dot);
  std::string_view start = mark.substr(dot + 1, second - dot - 1);
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars accepts a minus sign, so "-3" is parsed and then rejected by the range check; a
  // number too large for 32 bits is reported in `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid < 1) return std::nullopt;
  if (start.empty() || start.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return Engine{pid, start};
}

std::vector<processes::Process> marked(const processes::Snapshot& snapshot, std::string_view mark) {
  std::vector<processes::Process> found;
  // Without this, an empty mark would equal the empty value of every process that has none.
  if (mark.empty()) return found;
  for (const auto& p : snapshot.processes)
    if (environment_value(p.pid, kMarkName) == mark) found.push_back(p);
  return found;
}

std::vector<processes::Process> started_by(int32_t pid, std::string_view mark) {
  auto snapshot = processes::read_all();
  std::vector<processes::Process> list;
  // The tree of id 1 would take in nearly everything on the machine, so for such ids only the mark
  // counts.
  if (pid > 1)
    for (const auto& p : snapshot.tree(pid)) add(list, p);
  for (const auto& p : marked(snapshot, mark)) add(list, p);
  return list;
}

void signal_all(const std::vector<processes::Process>& list, int sig) {
  for (const auto& p : list) processes::signal(p, sig);
}

size_t end_orphans() {
  auto snapshot = processes::read_all();
  // An engine started from an agent's command carries that agent's mark, and so do the programs
  // it starts itself: they are not left behind by anyone.
  const char* inherited = std::getenv(std::string(kMarkName).c_str());
  size_t killed = 0;
  for (const auto& p : snapshot.processes) {
    std::string mark = environment_value(p.pid, kMarkName);
    // The cheap tests run first; engine_runs reads /proc again. With the mark "500.900.ab", a
    // process 500 that started at 7000 is a different one, so the marked process is killed.
    if (mark.empty() || (inherited && mark == inherited) || engine_runs(mark)) continue;
    processes::signal(p, SIGKILL);
    ++killed;
  }
  if (killed > 0)
    logging::log(logging::LogLevel::Info, kTarget,
                 fmt::format("ended {} processes that agents of an earlier run left behind", killed));
  return killed;
}

}  // namespace quorbelin::system::reaper
