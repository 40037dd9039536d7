// For tests: a terminal's launch started on a pseudo-terminal of the test's own, its output read
// away so that it never blocks on a full terminal.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "terminal/launch.h"

namespace quorbelin::terminal::testing {

// Runs a launch's program in a forked child on a new pseudo-terminal while the test keeps the
// master side. The constructor forks and executes, `type` feeds the program's input and `drain`
// discards its output. The master is non-blocking, so `drain` returns as soon as nothing is
// waiting instead of hanging on a quiet shell.
class ShellOnPty {
 public:
  explicit ShellOnPty(Launch start) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<std::string> env_text;
      for (const auto& [k, v] : start.env) env_text.push_back(k + "=" + v);
      std::vector<char*> argv{start.program.data()};
      for (auto& a : start.args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // These pointers borrow from `env_text`, which must be complete first, since a growing
      // vector would move its strings.
      std::vector<char*> envp;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      // `_exit` skips the exit handlers and buffered output the child copied from the test
      // process.
      if (::chdir(start.cwd.c_str()) != 0) ::_exit(127);
      ::execve(start.program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~ShellOnPty() { ::close(master_); }
  ShellOnPty(const ShellOnPty&) = delete;
  ShellOnPty& operator=(const ShellOnPty&) = delete;

  void type(std::string_view text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
  void drain() {
    char buf[4096];
    while (::read(master_, buf, sizeof buf) > 0) {
    }
  }
  int32_t pid() const { return pid_; }
  int master() const { return master_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

}  // namespace quorbelin::terminal::testing
