// What the open benchmarks share: measuring one open in a fresh process, as the application opens
// once when it starts, with the database's pages first dropped from the page cache (cold),
// and the floor the database file itself sets (the SQLite library reading the rows, nothing built).
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorbelin::bench {

struct Figures {
  double wall_ms = 0;
  double cpu_ms = 0;   // of the whole process, so threads the open starts count too
  double heap_mb = 0;  // the allocator's bytes in use that the opened object holds
};

inline double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline double heap_mb() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

// Drops the database's pages from the page cache (written back first, so none is kept as dirty).
inline void drop_cached(const std::filesystem::path& database) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    int fd = ::open((database.string() + suffix).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// A measurement a fresh process makes, by name, from the arguments `in_fresh_process` was given;
// none when what it measured failed.
using Measure = std::function<std::optional<Figures>(const std::vector<std::string>& args)>;

inline std::map<std::string, Measure>& measures() {
  static std::map<std::string, Measure> all;
  return all;
}

// Registers a measurement; returns true, so that a static initializer can call it.
inline bool add_measure(const std::string& name, Measure measure) {
  measures().emplace(name, std::move(measure));
  return true;
}

// Measures `open` in this process: its time and the heap its result holds while it lives. `prepare`
// runs first, unmeasured; then `database` is dropped from the page cache, so the open reads it cold.
template <class Prepare, class Open>
std::optional<Figures> measure_open(const std::filesystem::path& database, Prepare&& prepare, Open&& open) {
  auto prepared = prepare();
  drop_cached(database);
  Figures f;
  double heap_before = heap_mb();
  double cpu_before = cpu_ms();
  auto start = std::chrono::steady_clock::now();
  auto opened = open(prepared);
  f.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  f.cpu_ms = cpu_ms() - cpu_before;
  f.heap_mb = heap_mb() - heap_before;
  if (!opened) return std::nullopt;
  return f;
}

// The descriptor on which a fresh process hands its figures back.
inline constexpr int kFiguresFd = 9;
inline constexpr const char* kMeasureFlag = "--measure-in-fresh-process";

// Runs the measurement `name` in a fresh process: this benchmark program started again, as the
// application starts, so that nothing of this process (its heap, its pages shared copy-on-write
// after a fork, its warm allocator) is in what is measured.
inline Figures in_fresh_process(const std::string& name, const std::vector<std::string>& args) {
  // Made before the fork: the child only calls what is safe between fork and exec.
  std::vector<const char*> argv = {"bench", kMeasureFlag, name.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (::dup2(fds[1], kFiguresFd) < 0) ::_exit(127);  // the copy is kept open across exec
    ::execv("/proc/self/exe", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(fds[1]);
  Figures f;
  ssize_t got = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the measured process failed: " + name);
  return f;
}

// In a process `in_fresh_process` started: makes the measurement it names, hands its figures
// back and gives the exit code; none in any other process.
inline std::optional<int> run_measure(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != kMeasureFlag) return std::nullopt;
  auto found = measures().find(argv[2]);
  if (found == measures().end()) return 2;
  auto f = found->second(std::vector<std::string>(argv + 3, argv + argc));
  if (!f || ::write(kFiguresFd, &*f, sizeof *f) != static_cast<ssize_t>(sizeof *f)) return 1;
  ::_exit(0);  // nothing is torn down: the figures are out
}

// The floor: SQLite alone stepping through every row of `sql` and touching every column, as any
// reader of these rows must at least do. Returns true, so it can stand where an open is measured.
inline std::shared_ptr<void> read_every_column(const std::filesystem::path& database, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  size_t bytes = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_TEXT) (void)sqlite3_column_text(stmt, i);
        bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      }
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return bytes ? std::make_shared<size_t>(bytes) : nullptr;
}

}  // namespace quorbelin::bench

// The main of a benchmark program whose measurements run in fresh processes.
#define QUORBELIN_BENCH_MAIN()                                                     \
  int main(int argc, char** argv) {                                                \
    if (auto code = ::quorbelin::bench::run_measure(argc, argv)) return *code;     \
    ::benchmark::Initialize(&argc, argv);                                          \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;            \
    ::benchmark::RunSpecifiedBenchmarks();                                         \
    ::benchmark::Shutdown();                                                       \
    return 0;                                                                      \
  }
