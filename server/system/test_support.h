// Helpers shared by the host layer's tests: temporary folders, scripts, captured log lines, and the one
// wait for work that another thread or process does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/core/log.h"

namespace quorbelin::system::testing {

// How long a test waits for another thread or process before it calls the run stuck. Only a hung run
// reaches it: on a loaded 2-core machine with a second suite beside it, what takes milliseconds on a
// quiet one can take many seconds, and a wait that ends early fails a sound run. A test process still
// ends well within CTest's limit of 300 s.
inline constexpr std::chrono::seconds kStuck{60};

// Whether `done` turns true before `limit` passes, asking every `every`. Work done elsewhere (a reader
// thread, a spawned program, an inotify event) is waited for this way, never slept on; `done` may also
// act, as in saving a file again until a watcher that is still settling sees it. A caller that asserts
// on the answer says what it waited for:
//   ASSERT_TRUE(eventually([&] { return fs::exists(pid); })) << "the job never wrote its pid";
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kStuck,
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// A fresh folder under TMPDIR (or /tmp), removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);
// Writes an executable /bin/sh script with `body` after the "#!/bin/sh" line.
void write_script(const std::filesystem::path& path, std::string_view body);
// The permission bits of a file.
unsigned mode_of(const std::filesystem::path& path);

struct LogLine {
  logging::LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};
// Routes the host layer's log lines into memory from now on.
void capture_logs();
std::vector<LogLine> captured_logs();

// Puts `dir` first on this process's PATH.
void prepend_path(const std::filesystem::path& dir);

// One line (without its newline) read from `fd`, waiting up to `limit` for it; "(no answer in time)"
// when nothing came.
std::string read_line(int fd, std::chrono::seconds limit);

// A loopback port that nothing listened on a moment ago, for a server a test starts.
uint16_t free_port();

}  // namespace quorbelin::system::testing
