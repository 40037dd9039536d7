#include "workspace/git.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "base/utf8.h"
#include "system/fs.h"
#include "system/host.h"
#include "system/os_error.h"
#include "system/text.h"
#include "workspace/fs.h"

namespace quorbelin::workspace::git {
namespace stdfs = std::filesystem;
namespace process = system::process;

// ---- the runner --------------------------------------------------------------------------------

namespace {

// The values that --config-env gives the filter settings below.
constexpr std::string_view kEmptyVariable = "QUORBELIN_GIT_EMPTY";
constexpr std::string_view kFalseVariable = "QUORBELIN_GIT_FALSE";

// Submodules inside submodules are followed this deep at most.
constexpr int kSubmoduleDepth = 8;

// A git command in `dir` with the settings every call carries. Git passes "-c" settings on to the
// git it runs inside a submodule, so they hold there too. The repository is never taken from this
// process's environment: the caller names it, or git finds it from `dir`.
process::Command git_command(const stdfs::path& dir) {
  process::Command cmd = system::host::host_command("git");
  cmd.append({"--literal-pathspecs", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
              "submodule.recurse=false", "-c", "diff.submodule=short"});
  cmd.dir(dir);
  cmd.remove_env("GIT_DIR");
  cmd.remove_env("GIT_WORK_TREE");
  cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  cmd.set_env(std::string(kEmptyVariable), "");
  cmd.set_env(std::string(kFalseVariable), "false");
  return cmd;
}

// Adds the filter drivers that `cmd`'s configuration names ("filter.<driver>.<key>", in its
// repository's configuration, every file it includes and the person's own) to `drivers`, each
// once. Fails with the outcome of the lookup when git could read no configuration at all (the call
// itself would fail the same way); a start failure is left for the call itself to report.
std::expected<void, process::Output> add_drivers(process::Command cmd, std::vector<std::string>& drivers) {
  cmd.append({"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
  auto out = process::run(cmd, {});
  if (!out) return {};
  auto code = out->status.code();
  if (code == 1) return {};  // no such setting
  if (code != 0) return std::unexpected(std::move(*out));
  for (std::string_view name : system::text::split(out->out, '\0')) {
    // The section is "filter", the key follows the last dot, and the driver is everything between.
    size_t first = name.find('.'), last = name.rfind('.');
    if (first == std::string_view::npos || last <= first) continue;
    std::string driver(name.substr(first + 1, last - first - 1));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
  return {};
}

// The checked-out submodules of the work tree `top` whose index `cmd` lists: the folders of its
// gitlinks that are real folders inside `top` holding a ".git", the ones git itself looks into.
std::vector<stdfs::path> checked_out_submodules(process::Command cmd, const stdfs::path& top) {
  cmd.append({"ls-files", "-z", "--stage"});
  std::vector<stdfs::path> folders;
  auto out = process::run(cmd, {});
  if (!out || !out->status.success()) return folders;
  auto real_top = fs::real_path(top);
  if (!real_top) return folders;
  for (std::string_view entry : system::text::split(out->out, '\0')) {
    // "mode object stage\tpath"
    size_t tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    stdfs::path folder = top / std::string(entry.substr(tab + 1));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::lstat((folder / ".git").c_str(), &st) != 0) continue;
    auto real = fs::real_path(folder);
    if (!real || !fs::within(*real, *real_top) || *real == *real_top) continue;
    folders.push_back(*real);
  }
  return folders;
}

// The drivers named by the configuration of every submodule checked out below `top`, and of the
// submodules checked out in them, found through `cmd` (listing `top`'s index). Each folder is
// visited once, however links lead back to it.
void add_submodule_drivers(const process::Command& cmd, const stdfs::path& top, int depth,
                           std::set<stdfs::path>& seen, std::vector<std::string>& drivers) {
  if (depth >= kSubmoduleDepth) return;
  for (const auto& folder : checked_out_submodules(cmd, top)) {
    if (!seen.insert(folder).second) continue;
    // Git finds the submodule's repository from its folder, as the git it starts there does.
    (void)add_drivers(git_command(folder), drivers);
    add_submodule_drivers(git_command(folder), folder, depth + 1, seen, drivers);
  }
}

// An index larger than this is not scanned: its gitlinks are listed by git.
constexpr off_t kMaxIndexScan = 64 << 20;

// Whether the index file `index` may list a gitlink. No only when it is absent, or a regular file
// (not reached through a link) whose bytes hold no gitlink's mode (an entry's 32-bit 0160000) and
// that names no shared index ("link": a split index keeps its entries in another file). A file
// that cannot be read whole, or is too large to scan, may.
bool may_list_gitlinks(const stdfs::path& index) {
  int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno != ENOENT;
  struct stat st {};
  std::string bytes;
  bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIndexScan;
  if (whole) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    whole = got == bytes.size();
  }
  ::close(fd);
  if (!whole) return true;
  constexpr char kGitlinkMode[] = {0, 0, '\xE0', 0};
  return bytes.find(std::string_view(kGitlinkMode, sizeof kGitlinkMode)) != std::string::npos ||
         bytes.find("link") != std::string::npos;
}

// Whether `part` may be one folder or file name of a ref written as a file: letters, digits, "-",
// "_" and ".", neither leading with "." nor holding "..", nor ending in ".lock" (git's lock files).
bool plain_ref_part(std::string_view part) {
  if (part.empty() || part.front() == '.' || part.find("..") != std::string_view::npos || part.ends_with(".lock"))
    return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// A full object id: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits.
bool object_id(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes the ref `name` as a loose ref file below the common git folder `common`, the way git
// does: "<id>\n" into "<ref>.lock", created anew (a lock already there is another writer's),
// then renamed over the ref. Every folder on the way is opened without following a link, so
// nothing is written outside the folders git keeps its refs in. False, with nothing written but
// folders, when it cannot be done so; the caller then leaves it to git.
bool write_loose_ref(const stdfs::path& common, const std::string& name, const std::string& id) {
  auto parts = system::text::split(name, '/');
  if (parts.size() < 2 || parts.front() != "refs" || !object_id(id) ||
      !std::all_of(parts.begin(), parts.end(), plain_ref_part))
    return false;
  int dir = ::open(common.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // A repository that keeps its refs in a table would not read the file.
  struct stat st {};
  if (::fstatat(dir, "reftable", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    ::close(dir);
    return false;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string part(parts[i]);
    if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
      ::close(dir);
      return false;
    }
    int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return false;
    dir = next;
  }
  std::string leaf(parts.back());
  std::string lock = leaf + ".lock";
  int fd = ::openat(dir, lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    ::close(dir);
    return false;
  }
  std::string line = id + "\n";
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  written = ::close(fd) == 0 && written;
  if (written) written = ::renameat(dir, lock.c_str(), dir, leaf.c_str()) == 0;
  if (!written) ::unlinkat(dir, lock.c_str(), 0);
  ::close(dir);
  return written;
}

}  // namespace

Status Session::locate() {
  if (located_) return refusal_ ? Status(fail(*refusal_)) : Status{};
  located_ = true;
  process::Command cmd = git_command(root_);
  cmd.append({"rev-parse", "--absolute-git-dir", "--git-common-dir", "--show-toplevel"});
  auto out = process::run(cmd, {});
  // Outside a repository, or without git: the calls run as they are and fail as git fails there.
  if (!out || !out->status.success()) return {};
  auto lines = system::text::split(out->out, '\n');
  auto real_root = fs::real_path(root_);
  if (!real_root) return {};  // the folder is gone: the calls fail on it
  std::optional<stdfs::path> real_top;
  if (lines.size() == 4 && lines[3].empty()) {
    if (auto real = fs::real_path(stdfs::path(std::string(lines[2])))) real_top = *real;
  }
  if (!real_top || !fs::within(*real_root, *real_top)) {
    std::string where = lines.size() > 2 ? std::string(lines[2]) : std::string();
    refusal_ = fmt::format("{}{}, which does not hold the project folder, so Quorbelin does not use it",
                           kForeignWorkTree, utf8::make_valid(where));
    return fail(*refusal_);
  }
  std::string prefix = stdfs::path(*real_root).lexically_relative(*real_top).native();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty()) prefix += '/';
  // The common folder is printed relative to the folder the call ran in, unless it lies elsewhere.
  stdfs::path common{std::string(lines[1])};
  if (common.is_relative()) common = (root_ / common).lexically_normal();
  place_ = Place{std::string(lines[0]), common.native(), real_top->native(), std::move(prefix)};
  return {};
}

std::string Session::prefix() {
  (void)locate();
  return place_ ? place_->prefix : std::string();
}

std::optional<stdfs::path> Session::git_dir() {
  (void)locate();
  if (!place_) return std::nullopt;
  return stdfs::path(place_->git_dir);
}

std::expected<process::Command, Session::Outcome> Session::command_for(const std::vector<std::string>& args,
                                                                      const CallOptions& options) {
  if (auto located = locate(); !located)
    return std::unexpected(Outcome(std::unexpected(process::StartError{EXDEV, located.error()})));
  auto command = [&](const stdfs::path& dir) {
    process::Command cmd = git_command(dir);
    if (place_) cmd.append({"--git-dir=" + place_->git_dir, "--work-tree=" + place_->work_tree});
    return cmd;
  };
  process::Command cmd = command(root_);
  if (options.files) {
    if (!drivers_) {
      std::vector<std::string> drivers;
      if (auto added = add_drivers(cmd, drivers); !added) return std::unexpected(Outcome(std::move(added.error())));
      // Submodules are looked for in the index the listing reads: the repository's own, unless
      // this process names another. An index that surely lists no gitlink spares the listing.
      const char* named_index = std::getenv("GIT_INDEX_FILE");
      if (place_ && (named_index || may_list_gitlinks(stdfs::path(place_->git_dir) / "index"))) {
        std::set<stdfs::path> seen{place_->work_tree};
        add_submodule_drivers(command(place_->work_tree), place_->work_tree, 0, seen, drivers);
      }
      drivers_ = std::move(drivers);
    }
    // An empty clean, smudge or process command means no filter; a driver marked required would
    // then refuse to work, so it is marked optional. --config-env takes the setting's name up to
    // the last "=", so a driver whose name holds one is still named whole (where "-c" would cut it).
    for (const auto& driver : *drivers_) {
      for (std::string_view key : {"clean", "smudge", "process"})
        cmd.arg(fmt::format("--config-env=filter.{}.{}={}", driver, key, kEmptyVariable));
      cmd.arg(fmt::format("--config-env=filter.{}.required={}", driver, kFalseVariable));
    }
  }
  if (options.index) cmd.set_env("GIT_INDEX_FILE", options.index->native());
  cmd.append(args);
  return cmd;
}

Session::Outcome Session::output(const std::vector<std::string>& args, const CallOptions& options) {
  auto cmd = command_for(args, options);
  if (!cmd) return std::move(cmd.error());
  return process::run(*cmd, {.input = options.input});
}

std::pair<Session::Outcome, Session::Outcome> Session::outputs(const std::vector<std::string>& first,
                                                               const std::vector<std::string>& second,
                                                               const CallOptions& options) {
  auto first_cmd = command_for(first, options);
  if (!first_cmd) return {first_cmd.error(), std::move(first_cmd.error())};
  auto second_cmd = command_for(second, options);
  if (!second_cmd) return {process::run(*first_cmd, {.input = options.input}), std::move(second_cmd.error())};
  // Each git call is mostly waiting for its process, so the second runs on a thread of its own
  // while this one runs the first.
  std::optional<Outcome> second_out;
  std::optional<std::thread> beside;
  try {
    beside.emplace([&] { second_out = process::run(*second_cmd, {.input = options.input}); });
  } catch (const std::system_error&) {
    // No thread to be had: one after the other.
  }
  Outcome first_out = process::run(*first_cmd, {.input = options.input});
  if (beside) beside->join();
  else second_out = process::run(*second_cmd, {.input = options.input});
  return {std::move(first_out), std::move(*second_out)};
}

Result<process::Output> Session::raw(const std::vector<std::string>& args, const CallOptions& options) {
  TRY(locate());
  auto out = output(args, options);
  if (!out) return fail(fmt::format("Failed to run git: {}", out.error().message));
  return std::move(*out);
}

Result<process::Output> Session::checked(const std::vector<std::string>& args, const CallOptions& options) {
  auto out = TRY(raw(args, options));
  if (!out.status.success())
    return fail(fmt::format("git {}: {}", fmt::join(args, " "), unicode::trim(out.err_text())));
  return out;
}

Result<std::string> Session::text(const std::vector<std::string>& args, const CallOptions& options) {
  return TRY(checked(args, options)).out_text();
}

Status Session::set_ref(const std::string& name, const std::string& id) {
  TRY(locate());
  if (place_ && write_loose_ref(place_->common_dir, name, id)) return {};
  TRY(checked({"update-ref", name, id}, {.files = false}));
  return {};
}

Status init_repository(const stdfs::path& folder) {
  process::Command cmd = git_command(folder);
  cmd.append({"init", "-b", "main"});
  auto out = process::run(cmd, {});
  if (!out) return fail(fmt::format("Failed to run git: {}", out.error().message));
  if (!out->status.success()) return fail(fmt::format("git init -b main: {}", unicode::trim(out->err_text())));
  return {};
}

std::expected<process::Output, process::StartError> git_output(const stdfs::path& root,
                                                               const std::vector<std::string>& args,
                                                               const std::optional<std::string>& input) {
  return Session(root).output(args, {.input = input});
}

Result<process::Output> git_raw(const stdfs::path& root, const std::vector<std::string>& args,
                                const std::optional<std::string>& input) {
  return Session(root).raw(args, {.input = input});
}

Result<std::string> git(const stdfs::path& root, const std::vector<std::string>& args,
                        const std::optional<std::string>& input) {
  return Session(root).text(args, {.input = input});
}

// ---- untracked line counts -----------------------------------------------------------------------

namespace {

// What is read from one changed file: its line count and a hash of its bytes.
struct Facts {
  uint32_t lines = 0;
  uint64_t content = 0;
};

struct Counted {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  timespec mtime{};
  timespec ctime{};
  Facts facts;
};

// The facts of changed files by absolute path, kept for the life of the process (never destroyed,
// so a detached thread may still use it at exit) and read again whenever the file's identity, size
// or times differ. The lock covers only lookups and stores: files are read outside it, so one slow
// file never holds up other callers.
struct LineCounts {
  std::mutex mutex;
  std::unordered_map<std::string, Counted> map;
};
LineCounts& line_counts() {
  static auto* counts = new LineCounts;
  return *counts;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const Counted& c, const struct stat& st) {
  return c.dev == st.st_dev && c.ino == st.st_ino && c.size == static_cast<uint64_t>(st.st_size) &&
         same_time(c.mtime, st.st_mtim) && same_time(c.ctime, st.st_ctim);
}

// The facts of a whole file. Lines: 0 when empty or holding a NUL byte, else its line feeds plus
// one for an unfinished last line. Content: the 64-bit FNV-1a hash of every byte, never 0 for a
// file that could be read (0 stands for "none read").
Facts read_facts(int fd) {
  char buf[1 << 16];
  uint64_t lines = 0;
  uint64_t hash = 0xcbf29ce484222325ULL;
  char last = '\n';
  bool any = false, binary = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    auto len = static_cast<size_t>(n);
    for (size_t i = 0; i < len; ++i) hash = (hash ^ static_cast<unsigned char>(buf[i])) * 0x100000001b3ULL;
    if (binary) continue;
    if (std::memchr(buf, '\0', len)) binary = true;
    lines += static_cast<uint64_t>(std::count(buf, buf + len, '\n'));
    last = buf[len - 1];
    any = true;
  }
  Facts facts{.content = hash == 0 ? 1 : hash};
  if (!any || binary) return facts;
  if (last != '\n') ++lines;
  facts.lines = static_cast<uint32_t>(std::min<uint64_t>(lines, UINT32_MAX));
  return facts;
}

std::atomic<bool> no_openat2{false};

// An O_PATH descriptor of `rel` below the folder `root_fd`, with links followed only as long as they
// stay below it; -1 when it cannot be reached that way.
int open_beneath(int root_fd, const stdfs::path& root, const std::string& rel) {
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS || errno == EPERM)
      no_openat2.store(true, std::memory_order_relaxed);  // an old kernel or a filter: resolve by hand
    else if (errno != EXDEV)  // EXDEV: an absolute link, which may still lead inside
      return -1;
  }
  auto real = fs::real_path(root / rel);
  auto real_root = fs::real_path(root);
  if (!real || !real_root || !fs::within(*real, *real_root)) return -1;
  return ::open(real->c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
}

// The facts of one changed file. Only a regular file inside the project is read, never a FIFO, a
// device or a file that a link leads to outside the project; anything else has none.
Facts file_facts(int root_fd, const stdfs::path& root, const std::string& rel) {
  int path_fd = open_beneath(root_fd, root, rel);
  if (path_fd < 0) return {};
  struct stat st {};
  if (::fstat(path_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(path_fd);
    return {};
  }
  std::string key = (root / rel).native();
  auto& counts = line_counts();
  {
    std::lock_guard lock(counts.mutex);
    auto it = counts.map.find(key);
    if (it != counts.map.end() && same_file(it->second, st)) {
      ::close(path_fd);
      return it->second.facts;
    }
  }
  // Reopen the very file that was checked, not the path again (it may have been swapped since).
  std::string self = fmt::format("/proc/self/fd/{}", path_fd);
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  ::close(path_fd);
  Facts facts;
  if (fd >= 0) {
    struct stat again {};
    if (::fstat(fd, &again) == 0 && S_ISREG(again.st_mode) && again.st_ino == st.st_ino && again.st_dev == st.st_dev)
      facts = read_facts(fd);
    ::close(fd);
  }
  // A file changed within the last moments may change again without its times moving (they
  // advance in coarse ticks), so its facts are kept only once its change time has settled.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_ctim.tv_sec < 2) return facts;
  std::lock_guard lock(counts.mutex);
  counts.map[key] = Counted{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), st.st_mtim, st.st_ctim, facts};
  return facts;
}

// ---- numstat -------------------------------------------------------------------------------------

using Stats = std::map<std::string, std::pair<uint32_t, uint32_t>, std::less<>>;

// An unsigned 32-bit decimal count with an optional "+"; anything else ("-" for binary files, an
// overflow) is 0.
uint32_t parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// Adds the counts of one "diff --numstat -z" output: "added\tdeleted\tpath\0", or for a rename or
// copy "added\tdeleted\t\0old\0new\0".
void add_numstat(Stats& stats, std::string_view text) {
  auto pieces = system::text::split(text, '\0');
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    size_t t1 = piece.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view path = piece.substr(t2 + 1);
    if (path.empty()) {
      if (i + 2 >= pieces.size()) break;
      path = pieces[i + 2];
      i += 2;
    }
    auto& entry = stats[std::string(path)];
    entry.first += parse_count(piece.substr(0, t1));
    entry.second += parse_count(piece.substr(t1 + 1, t2 - t1 - 1));
  }
}

// The diff whose numstat counts the tracked files' lines: the work tree against HEAD.
const std::vector<std::string> kHeadNumstat{"diff", "--no-ext-diff", "--no-textconv", "--relative", "HEAD", "--numstat", "-z"};

// The projects (by folder) whose last changed-files view listed a tracked change; never
// destroyed, so a detached thread may still use it at exit.
struct TrackedLately {
  std::mutex mutex;
  std::unordered_set<std::string> roots;
};
TrackedLately& tracked_lately() {
  static auto* lately = new TrackedLately;
  return *lately;
}

// Counts by path relative to the session's folder, of the files below it, from the outcome of
// kHeadNumstat run in the session.
Result<Stats> line_stats(Session& s, const Session::Outcome& head_numstat) {
  Stats stats;
  if (head_numstat && head_numstat->status.success()) {
    add_numstat(stats, head_numstat->out_text());
    return stats;
  }
  // No commit yet (or HEAD unreadable): the work tree against the index, plus the index itself.
  auto unstaged = TRY(s.text({"diff", "--no-ext-diff", "--no-textconv", "--relative", "--numstat", "-z"}));
  auto staged = TRY(s.text({"diff", "--no-ext-diff", "--no-textconv", "--relative", "--cached", "--numstat", "-z"}));
  add_numstat(stats, unstaged);
  add_numstat(stats, staged);
  return stats;
}

std::string_view status_text(char code) {
  switch (code) {
    case '?': return "untracked";
    case 'A': return "added";
    case 'D': return "deleted";
    case 'R': return "renamed";
    default: return "modified";
  }
}

// Whether git is on the search path a git child would see.
bool git_installed() {
  process::Command probe = system::host::host_command("git");
  return process::find_executable("git", probe.child_env("PATH").value_or("/bin:/usr/bin")).has_value();
}

bool tracked(Session& s, std::string_view path) {
  auto out = s.raw({"ls-files", "--error-unmatch", "--", std::string(path)});
  return out && out->status.success();
}

// Removes the directory entry `path` of the project itself (a link, not what it points to). The
// folder holding it must resolve inside the project. Folders are not removed.
Status remove_entry(const stdfs::path& root, std::string_view path) {
  stdfs::path given{std::string(path)};
  auto name = system::fs::file_name(given);
  if (!name) return fail(std::string(fs::kOutsideProject));
  auto real_root = fs::real_path(root);
  if (!real_root) return fail(system::os_error_text(real_root.error()));
  auto parent = fs::real_path(*real_root / given.parent_path());
  if (!parent) return fail(fmt::format("{}: {}", path, system::os_error_text(parent.error())));
  if (!fs::within(*parent, *real_root)) return fail(std::string(fs::kOutsideProject));
  stdfs::path entry = *parent / *name;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return fail(fmt::format("{}: {}", path, system::last_os_error()));
  if (::unlink(entry.c_str()) != 0) return fail(system::last_os_error());
  return {};
}

bool entry_exists(const stdfs::path& root, std::string_view path) {
  struct stat st {};
  return ::lstat((root / std::string(path)).c_str(), &st) == 0;
}

}  // namespace

// ---- the working-tree view ---------------------------------------------------------------------

std::optional<std::string> git_branch(const stdfs::path& root) {
  auto out = git(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return std::nullopt;
  std::string_view name = unicode::trim(*out);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

Result<std::vector<FileChange>> git_changes(const stdfs::path& root) {
  Session s(root);
  TRY(s.locate());
  // Git names files from the top of the work tree; only those below the project are reported,
  // relative to it.
  const std::vector<std::string> status{"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."};
  // A tree that had a tracked change at the last look mostly still has one: its numstat diff runs
  // beside status rather than after it. Any other tree runs the diff only once status lists a
  // tracked change, so a clean tree still costs one git process.
  std::string key = root.native();
  bool expect_tracked;
  {
    auto& lately = tracked_lately();
    std::lock_guard lock(lately.mutex);
    expect_tracked = lately.roots.contains(key);
  }
  Session::Outcome run;
  std::optional<Session::Outcome> head_numstat;
  if (expect_tracked) {
    auto both = s.outputs(status, kHeadNumstat);
    run = std::move(both.first);
    head_numstat = std::move(both.second);
  } else {
    run = s.output(status);
  }
  if (!run) {
    if (!run.error().not_found()) return fail(fmt::format("Failed to run git: {}", run.error().message));
    // Not found is either the program or the folder; only the folder's absence is an empty tree.
    if (!git_installed()) return fail("git is not installed");
    return std::vector<FileChange>{};
  }
  if (!run->status.success()) {
    std::string err = run->err_text();
    if (err.find("not a git repository") != std::string::npos) return std::vector<FileChange>{};
    return fail(fmt::format("git status: {}", unicode::trim(err)));
  }
  std::string prefix = s.prefix();
  std::string text = run->out_text();
  auto records = system::text::split(text, '\0');

  bool any_tracked = std::any_of(records.begin(), records.end(),
                                 [](std::string_view r) { return r.size() > 3 && !r.starts_with("??"); });
  Stats stats;
  {
    auto& lately = tracked_lately();
    std::lock_guard lock(lately.mutex);
    if (any_tracked) lately.roots.insert(key);
    else lately.roots.erase(key);
  }
  if (any_tracked) {
    if (!head_numstat) head_numstat = s.output(kHeadNumstat);
    stats = TRY(line_stats(s, *head_numstat));
  }

  int root_fd = -1;
  std::vector<FileChange> changes;
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    if (record.size() < 4) continue;
    char x = record[0], y = record[1];
    if (x == 'R' || x == 'C') ++i;  // the path before the rename or copy
    std::string_view full = record.substr(3);
    if (!full.starts_with(prefix) || full.size() == prefix.size()) continue;
    std::string path(full.substr(prefix.size()));
    FileChange change{.path = path, .status = std::string(status_text(x == ' ' ? y : x)), .staged = x != ' ' && x != '?'};
    if (change.status != "deleted") {
      if (root_fd < 0) root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      Facts facts = root_fd >= 0 ? file_facts(root_fd, root, path) : Facts{};
      change.content = facts.content;
      if (x == '?') change.additions = facts.lines;
    }
    if (x != '?') {
      if (auto it = stats.find(path); it != stats.end()) {
        change.additions = it->second.first;
        change.deletions = it->second.second;
      }
    }
    changes.push_back(std::move(change));
  }
  if (root_fd >= 0) ::close(root_fd);
  std::stable_sort(changes.begin(), changes.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
  return changes;
}

Result<std::string> git_file_diff(const stdfs::path& root, std::string_view path) {
  TRY(fs::confine(root, path));
  Session s(root);
  std::string p(path);
  if (!tracked(s, path)) {
    auto out = TRY(s.raw({"diff", "--no-ext-diff", "--no-textconv", "--no-index", "--", "/dev/null", p}));
    auto code = out.status.code();
    if (code && (*code == 0 || *code == 1)) return out.out_text();
    return fail(std::string(unicode::trim(out.err_text())));
  }
  auto head = s.raw({"rev-parse", "--verify", "-q", "HEAD"});
  if (head && head->status.success())
    return s.text({"diff", "--no-ext-diff", "--no-textconv", "--relative", "HEAD", "--", p});
  auto staged = TRY(s.text({"diff", "--no-ext-diff", "--no-textconv", "--relative", "--cached", "--", p}));
  auto unstaged = TRY(s.text({"diff", "--no-ext-diff", "--no-textconv", "--relative", "--", p}));
  return staged + unstaged;
}

Status revert_file(const stdfs::path& root, std::string_view path) {
  TRY(fs::confine(root, path));
  Session s(root);
  std::string p(path);
  auto listed = TRY(s.raw({"ls-files", "--error-unmatch", "--", p}));
  auto in_head = [&] {
    // A tree path is named from the top of the work tree.
    auto out = s.raw({"cat-file", "-e", fmt::format("HEAD:{}{}", s.prefix(), p)});
    return out && out->status.success();
  };
  auto restore = [&]() -> Status {
    TRY(s.text({"restore", "--source=HEAD", "--staged", "--worktree", "--", p}));
    return {};
  };
  if (!listed.status.success()) {
    // Not in the index: untracked, or a deletion already staged. A staged deletion whose file is
    // gone comes back from HEAD; anything on disk is an untracked entry and is deleted.
    if (!entry_exists(root, path) && in_head()) return restore();
    return remove_entry(root, path);
  }
  if (in_head()) return restore();
  TRY(s.text({"rm", "--cached", "-f", "-q", "--", p}));
  if (!entry_exists(root, path)) return {};  // already gone from disk
  return remove_entry(root, path);
}

Status accept_file(const stdfs::path& root, std::string_view path) {
  TRY(fs::confine(root, path));
  TRY(git(root, {"add", "--", std::string(path)}));
  return {};
}

Result<std::vector<std::string>> list_files(const stdfs::path& root) {
  Session s(root);
  auto inside = s.raw({"rev-parse", "--is-inside-work-tree"});
  if (!inside || !inside->status.success()) return std::vector<std::string>{};
  auto text = TRY(s.text({"ls-files", "-z", "--cached", "--others", "--exclude-standard"}));
  std::vector<std::string> files;
  for (std::string_view piece : system::text::split(text, '\0')) {
    if (piece.empty()) continue;
    if (files.size() == 5000) break;
    files.emplace_back(piece);
  }
  return files;
}

}  // namespace quorbelin::workspace::git
