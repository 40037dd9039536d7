// Check runs with real shell commands in real folders, under short limits.
#include "checks/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "system/test_support.h"

namespace quorbelin::checks::run {
namespace {

using namespace std::chrono_literals;
using system::process::Fd;
using system::testing::read_file;
using system::testing::TempDir;

struct Runs : ::testing::Test {
  TempDir project;
  void SetUp() override { ::setenv("QUORBELIN_LOGIN_ENV", "1", 1); }
  CheckRun ok(std::string_view command, std::chrono::nanoseconds limit = 30s) {
    auto run = run::run(project.path(), command, limit, 10ms);
    EXPECT_TRUE(run.has_value()) << command << ": " << (run ? "" : run.error());
    return run.value_or(CheckRun{});
  }
};

// Whether the process is gone, waiting for it to go.
bool gone(pid_t pid) {
  return system::testing::eventually([&] { return ::kill(pid, 0) != 0; });
}

TEST_F(Runs, KeepOnlyTheEndOfALongOutput) {
  CheckRun run = ok("seq 1 100000");
  std::string all;
  for (int i = 1; i <= 100000; ++i) all += std::to_string(i) + "\n";
  EXPECT_EQ(run.output, all.substr(all.size() - kTailBytes));
  EXPECT_TRUE(run.succeeded);
}

TEST_F(Runs, JoinStandardErrorAfterOutputAndDropItWhenBlank) {
  struct Case {
    std::string_view command, output;
  } cases[] = {
      {"printf out; printf 'err\\n' >&2; exit 3", "out\nerr\n"},
      {"printf 'out\\n'; printf ' err' >&2", "out\n err"},
      {"echo hi; printf '\\n \\n\\t\\n' >&2", "hi\n"},
      {"printf 'only err' >&2", "only err"},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.command).output, c.output) << c.command;
}

TEST_F(Runs, SeeTheirFolderTheNoColourVariablesAndAnEmptyInput) {
  CheckRun run = ok("pwd; echo \"$CI $NO_COLOR $FORCE_COLOR $CLICOLOR $TERM\"; cat; echo end");
  EXPECT_EQ(run.output, project.path().string() + "\n1 1 0 0 dumb\nend\n");
  EXPECT_TRUE(run.succeeded);
  EXPECT_FALSE(run.timed_out);
}

TEST_F(Runs, EndWhatTheCommandLeftRunningAndSucceed) {
  CheckRun run = ok("sleep 60 & echo $! > bg.pid; echo done");
  EXPECT_TRUE(run.succeeded);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.output, "done\n");
  pid_t pid = std::stoi(read_file(project / "bg.pid"));
  EXPECT_TRUE(gone(pid)) << "the background sleep still runs";
}

TEST_F(Runs, StopACommandAtItsLimit) {
  // Long enough for the shell to start and print on a loaded machine.
  CheckRun run = ok("echo started; sleep 30", 2s);
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.succeeded);
  EXPECT_GE(run.duration, 2s);
  EXPECT_LT(run.duration, 10s);
  EXPECT_EQ(run.output, "started\n");
}

TEST_F(Runs, AKilledCommandNeitherSucceedsNorTimesOut) {
  CheckRun run = ok("echo before; kill -9 $$");
  EXPECT_FALSE(run.succeeded);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.output, "before\n");
  EXPECT_FALSE(ok("exit 1").succeeded);
}

TEST_F(Runs, ACommandThatCannotStartIsASentence) {
  auto run = run::run(project / "missing", "true", 5s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "The check command didn't start: No such file or directory (os error 2)");
}

TEST_F(Runs, AFailedWaitStopsTheCommandBeforeItIsReported) {
  // With SIGCHLD ignored the kernel reaps the shell itself, so asking how it ended fails.
  ::signal(SIGCHLD, SIG_IGN);
  auto run = run::run(project.path(), "sleep 60 & echo $! > bg.pid", 30s, 10ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "The check command could not be waited for: No child processes (os error 10)");
  pid_t pid = std::stoi(read_file(project / "bg.pid"));
  EXPECT_TRUE(gone(pid)) << "the command's range was left running";
}

TEST(KeepTail, KeepsTheLastBytesAsText) {
  EXPECT_EQ(keep_tail(Fd(), 10), "");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // "é" is two bytes; a cut through it leaves a replacement character.
  std::string text = "ab\xc3\xa9xyz";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  EXPECT_EQ(keep_tail(Fd(fds[0]), 4), "\xef\xbf\xbdxyz");
}

TEST(KeepTail, RetriesAReadInterruptedByASignal) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: a blocked read returns EINTR
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string kept;
  std::thread reader([&] { kept = keep_tail(Fd(fds[0]), 100); });
  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  ASSERT_EQ(::write(fds[1], "b", 1), 1);
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(kept, "ab");
}

std::atomic<int> reads{0};
std::atomic<bool> first_read_done{false};
ssize_t failing_once(int fd, void* buffer, size_t size) {
  int call = ++reads;
  if (call == 2) {
    errno = EIO;
    return -1;
  }
  ssize_t n = ::read(fd, buffer, size);
  if (call == 1) first_read_done = true;
  return n;
}

TEST(KeepTail, DrainsThePipeAfterAReadError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "first", 5), 5);
  std::string kept;
  std::thread reader([&] { kept = keep_tail(Fd(fds[0]), 100, &failing_once); });
  // The first read must take "first" alone; a slow reader would otherwise find the block behind it.
  while (!first_read_done) std::this_thread::sleep_for(1ms);
  // Far more than a pipe holds: the writer finishes only while the reader goes on reading.
  std::string block(1 << 20, 'x');
  size_t written = 0;
  while (written < block.size()) {
    ssize_t n = ::write(fds[1], block.data() + written, block.size() - written);
    ASSERT_GT(n, 0);
    written += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(kept, "first");
}

}  // namespace
}  // namespace quorbelin::checks::run
