// A writer killed at any moment loses nothing it was told was written, and the database it leaves
// always opens again. The writer is a child process that appends messages and changes the last
// one, reporting each write that returned success on a pipe; the test kills it at random moments,
// during its open as well as between and inside writes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "persistence/store.h"
#include "system/test_support.h"

namespace quorbelin {
namespace {

using persistence::Store;
using persistence::Thread;
using threads::messages::Message;

constexpr const char* kThread = "crash";

Message numbered(uint32_t n) {
  Message m;
  m.id = fmt::format("m{}", n);
  m.text = fmt::format("message {}", n);
  m.created_at = 1700000000000 + n;
  return m;
}

// Appends message after message, and a text delta on each, forever. Each write that returned
// success is reported as the number of messages it left (4 bytes); it never returns.
[[noreturn]] void write_until_killed(const std::filesystem::path& folder, int report) {
  auto opened = Store::open(folder);
  if (!opened) _exit(2);
  Store& store = **opened;
  if (!store.thread(kThread)) {
    Thread t;
    t.id = kThread;
    t.title = "Crash";
    if (!store.insert_threads({t})) _exit(3);
  }
  auto count = static_cast<uint32_t>(store.thread(kThread)->messages.size());
  // A delta the last kill interrupted is finished first, so every message before the last has it.
  if (count > 0 && !store.thread(kThread)->messages.back()->text.ends_with(" done")) {
    if (!store.update_thread(kThread, [](Thread& t) { t.messages.back().mut().text += " done"; })) _exit(5);
  }
  for (;;) {
    bool ok = static_cast<bool>(store.update_thread(kThread, [&](Thread& t) { t.messages.emplace_back(numbered(count)); }));
    if (!ok) _exit(4);
    ++count;
    ok = static_cast<bool>(store.update_thread(kThread, [&](Thread& t) { t.messages.back().mut().text += " done"; }));
    if (!ok) _exit(5);
    if (write(report, &count, sizeof count) != sizeof count) _exit(6);
  }
}

TEST(StoreCrash, AKilledWriterLosesNoAcknowledgedWriteAndTheDatabaseReopens) {
  system::testing::TempDir folder;
  std::mt19937 random(std::random_device{}());
  uint32_t acknowledged = 0;
  constexpr int kRounds = 36;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      write_until_killed(folder.path(), pipe_fds[1]);
    }
    close(pipe_fds[1]);

    // Every other round kills at a random moment from the start, often during the open; the others
    // wait for the writer's first report and kill a random moment later, in the middle of writing.
    auto read_report = [&](int timeout_ms) {
      pollfd p{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      uint32_t count = 0;
      if (read(pipe_fds[0], &count, sizeof count) != sizeof count) return false;
      acknowledged = std::max(acknowledged, count);
      return true;
    };
    if (round % 2 == 1) {
      ASSERT_TRUE(read_report(30000)) << "the writer reported no write";
    }
    auto wait = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random));
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) read_report(1);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
    while (read_report(0)) {  // what it reported before it died
    }
    close(pipe_fds[0]);

    auto reopened = Store::open(folder.path());
    ASSERT_TRUE(reopened) << reopened.error();
    auto t = (*reopened)->thread(kThread);
    if (acknowledged == 0 && !t) continue;  // killed before its first write
    ASSERT_TRUE(t);
    ASSERT_GE(t->messages.size(), acknowledged);
    for (uint32_t i = 0; i < t->messages.size(); ++i) {
      ASSERT_EQ(t->messages[i]->id, fmt::format("m{}", i));
      // Every message but a last one whose delta the kill interrupted has its delta.
      if (i + 1 < t->messages.size() || i < acknowledged) {
        EXPECT_EQ(t->messages[i]->text, fmt::format("message {} done", i));
      }
    }
  }
  EXPECT_GT(acknowledged, 0u) << "no round wrote anything before it was killed";
}

}  // namespace
}  // namespace quorbelin
