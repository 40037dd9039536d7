/*
 * Checks the process table against real children and against one hand-written snapshot. Children
 * are started in process groups of their own, so kill_group also ends what they started without
 * touching the test. Where a child needs time to start its own processes, the test polls instead
 * of assuming they are there.
 */
#include "system/processes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::system::processes {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using process::Command;
using process::Stdio;

process::Child start(Command cmd) {
  auto child = process::spawn(cmd.streams(Stdio::Null, Stdio::Null, Stdio::Null).new_process_group());
  EXPECT_TRUE(child) << cmd.display();
  return std::move(*child);
}

TEST(Processes, ReadsANameWithParenthesesAndSpaces) {
  testing::TempDir tmp;
  // Stopping at the first ")" would take "(y" for the state and shift every later field.
  stdfs::path renamed = tmp / "x) (y z";  // the kernel names the process after its file
  stdfs::copy_file("/bin/sleep", renamed);
  auto child = start(Command(renamed.native()).arg("30"));
  auto p = read_one(child.pid());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, child.pid());
  EXPECT_EQ(p->parent, ::getpid());
  // A new process group does not change the session, so the child still shares the test's.
  EXPECT_EQ(p->session, ::getsid(0));
  EXPECT_FALSE(p->start.empty());
  auto all = read_all();
  EXPECT_NE(std::find(all.processes.begin(), all.processes.end(), *p), all.processes.end());
  child.kill_group();
}

TEST(Processes, ZombieIsNeitherReadNorCountedAsAGroupMember) {
  auto child = start(Command("true"));
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie after the wait, which keeps its /proc entry and group in
  // place for the checks below. The final wait reaps it.
  ASSERT_EQ(::waitid(P_PID, child.pid(), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  EXPECT_EQ(read_one(child.pid()), std::nullopt);
  auto all = read_all();
  EXPECT_TRUE(std::none_of(all.processes.begin(), all.processes.end(),
                           [&](const Process& p) { return p.pid == child.pid(); }));
  EXPECT_EQ(::kill(-child.pid(), 0), 0);  // the kernel still counts the zombie...
  EXPECT_FALSE(group_alive(child.pid()));  // ...this does not
  child.wait();
}

TEST(Processes, TreeHoldsGrandchildrenOnce) {
  // Five processes: the outer shell, its sleep, the inner shell and the inner shell's two sleeps.
  // Each shell waits, so it stays the parent of what it started.
  auto child = start(Command("/bin/sh").append({"-c", "sleep 30 & /bin/sh -c 'sleep 30 & sleep 30 & wait' & wait"}));
  std::vector<Process> tree;
  ASSERT_TRUE(testing::eventually([&] {
    tree = read_all().tree(child.pid());
    return tree.size() >= 5;
  })) << "the shells started " << tree.size() << " of 5 processes";
  ASSERT_EQ(tree.size(), 5u);
  EXPECT_EQ(tree[0].pid, child.pid());
  // Every entry after the root must occur once and have its parent somewhere before it.
  for (size_t i = 1; i < tree.size(); ++i) {
    EXPECT_EQ(std::count(tree.begin(), tree.end(), tree[i]), 1);
    EXPECT_TRUE(std::any_of(tree.begin(), tree.begin() + i, [&](const Process& p) { return p.pid == tree[i].parent; }));
  }
  EXPECT_TRUE(group_alive(child.pid()));
  child.kill_group();
  child.wait();
}

TEST(Processes, SnapshotQueries) {
  // The values are pid, parent, session and start. 10, 11 and 12 form a chain; 13 names a parent
  // that has no entry; 15 and 16 have sessions 1 and 0, so the empty answers below come from the
  // id limit and not from missing entries.
  Snapshot s{{{10, 1, 10, "a"}, {11, 10, 10, "b"}, {12, 11, 10, "c"}, {13, 99, 13, "d"}, {14, 13, 13, "e"},
              {15, 1, 1, "f"}, {16, 1, 0, "g"}}};
  auto pids = [](const std::vector<Process>& list) {
    std::vector<int32_t> out;
    for (const auto& p : list) out.push_back(p.pid);
    return out;
  };
  EXPECT_EQ(pids(s.tree(10)), (std::vector<int32_t>{10, 11, 12}));
  EXPECT_EQ(pids(s.tree(99)), (std::vector<int32_t>{13, 14}));  // 99 itself is gone
  EXPECT_EQ(pids(s.session(13)), (std::vector<int32_t>{13, 14}));
  EXPECT_TRUE(s.session(1).empty());
  EXPECT_TRUE(s.session(0).empty());
}

TEST(Processes, SignalReachesOnlyTheSameProcess) {
  auto child = start(Command("sleep").arg("30"));
  auto p = read_one(child.pid());
  ASSERT_TRUE(p);
  Process stale = *p;
  stale.start = "1";  // the id now belongs to another process
  signal(stale, SIGTERM);
  // No exit status within 200 ms means the stale record did not get the child terminated; the true
  // record then does.
  EXPECT_EQ(child.wait_for(200ms), std::nullopt);
  signal(*p, SIGTERM);
  auto status = child.wait_for(testing::kStuck);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);

  // SIGTERM would end the test program here if the own-pid check did not hold it back.
  signal(*read_one(::getpid()), SIGTERM);  // never this process itself
  signal(Process{1, 0, 1, "x"}, 0);
  signal(Process{0, 0, 0, "x"}, 0);
}

}  // namespace
}  // namespace quorbelin::system::processes
