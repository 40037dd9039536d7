/*
 * Gives tests scratch folders, files and scripts, captured log lines, PATH changes, timed line
 * reads and free ports. Files and scripts go through one writer that blocks process starts while
 * its descriptor is open. Captured lines live in one process-wide list behind a mutex, filled by
 * the installed sink and handed out as copies. Setup failures throw in the folder and file
 * writers, while the other helpers report them through their return value.
 */
#include "system/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "system/process.h"

namespace quorbelin::system::testing {
namespace stdfs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so the string must be
  // writable and holds the real name afterwards.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/quorbelin-test-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  // Symbolic links are resolved, so paths built from this one compare equal to those a program
  // reports after resolving them itself.
  path_ = stdfs::canonical(templ);
}

TempDir::~TempDir() {
  // The error_code form reports failure without a filesystem exception, which must not leave a
  // destructor.
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

namespace {
// Written while no child can start: a process another thread started meanwhile would hold the
// script open for writing until its own program runs, and running the script would fail with
// "Text file busy".
void write_closed_on_exec(const stdfs::path& path, std::string_view text, mode_t mode) {
  stdfs::create_directories(path.parent_path());
  // Declared before the open and released at the end of the function, so it covers the
  // descriptor's whole life.
  process::NoStarts no_starts;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  // write may take only part of the text, so the loop continues from the count already written. A
  // result of 0 counts as failure, as it would otherwise loop forever.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}
}  // namespace

void write_file(const stdfs::path& path, std::string_view text) { write_closed_on_exec(path, text, 0644); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const stdfs::path& path, std::string_view body) {
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // chmod sets it again afterwards.
  write_closed_on_exec(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  ::chmod(path.c_str(), 0755);
}

// lstat describes a symbolic link itself, not its target. The zeroed struct makes a missing path
// give 0.
unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

namespace {
std::mutex lines_mutex;
std::vector<LogLine>& lines() {
  // Allocated once and not freed, so a thread that still logs while the process exits does not
  // meet a destroyed list.
  static auto* v = new std::vector<LogLine>;
  return *v;
}
class Capture final : public logging::LogSink {
 public:
  void write(logging::LogLevel level, std::string_view target, std::string_view text) override {
    std::lock_guard lock(lines_mutex);
    lines().push_back({level, std::string(target), std::string(text)});
  }
};
}  // namespace

// A second call installs a new sink but keeps the earlier lines, since the list belongs to no
// sink.
void capture_logs() { logging::set_sink(std::make_shared<Capture>()); }

std::vector<LogLine> captured_logs() {
  std::lock_guard lock(lines_mutex);
  return lines();
}

void prepend_path(const stdfs::path& dir) {
  const char* old = std::getenv("PATH");
  std::string path = dir.native();
  // Without an old PATH no colon is added, because an empty entry would mean the current folder.
  if (old) path.append(":").append(old);
  ::setenv("PATH", path.c_str(), 1);
}

std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 200 ms lets the loop check the deadline while the descriptor is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    // Reading single bytes leaves whatever follows the newline for the next reader. End of file or
    // an error stops the wait early and returns the part read so far.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line.empty() ? "(no answer in time)" : line;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it took. The result
// is 0 when either call fails.
uint16_t free_port() {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    addr.sin_port = 0;
  ::close(sock);
  return ntohs(addr.sin_port);
}

}  // namespace quorbelin::system::testing
