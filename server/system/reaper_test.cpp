/*
 * Tests the parsing of marks on fixed text, then the search and the clean-up on real sleep
 * processes. Marks made with agent_mark name the test program as the engine, so they count as
 * belonging to a live engine. A dead engine is imitated by a sleep that is recorded, killed and
 * reaped before its pid and start time go into a mark. Each child is waited for at the end.
 */
#include "system/reaper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "system/process.h"
#include "system/test_support.h"

namespace quorbelin::system::reaper {
namespace {
using namespace std::chrono_literals;
using process::Command;
using process::Stdio;
using processes::Process;

// A zombie counts as gone, because read_one returns nullopt for it. That lets the tests check for
// the end of a child before they reap it.
bool gone(const Process& p) {
  auto now = processes::read_one(p.pid);
  return !now || now->start != p.start;
}

process::Child start(Command cmd) {
  auto child = process::spawn(cmd.streams(Stdio::Null, Stdio::Null, Stdio::Null).new_process_group());
  EXPECT_TRUE(child) << cmd.display();
  return std::move(*child);
}

TEST(Reaper, ReadsTheMarkOutOfAnEnvironmentBlockAndTheEngineOutOfTheMark) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded NULs; a plain C string would end at the first one.
  EXPECT_EQ(value_in("PATH=/bin\0QUORBELIN_AGENT_OF=12.345.ab\0HOME=/\0"sv, kMarkName), "12.345.ab");
  // Neither a longer name ending in the mark's name nor one beginning with it may match.
  EXPECT_EQ(value_in("XQUORBELIN_AGENT_OF=1.2.3\0QUORBELIN_AGENT_OF_=1.2.3"sv, kMarkName), "");
  EXPECT_EQ(value_in("QUORBELIN_AGENT_OF=first\0QUORBELIN_AGENT_OF=second"sv, kMarkName), "first");
  EXPECT_EQ(value_in("QUORBELIN_AGENT_OF=\xff\xfe"sv, kMarkName), "\xff\xfe");
  struct Case {
    std::string_view mark;
    std::optional<std::pair<int32_t, std::string_view>> engine;
  };
  // The id may be empty, but its dot must be there. The pid has to be above 0 and fit 32 bits,
  // which 99999999999 does not.
  for (const Case& c : std::initializer_list<Case>{
           {"12.345.ab", std::pair<int32_t, std::string_view>{12, "345"}},
           {"12.345.", std::pair<int32_t, std::string_view>{12, "345"}},
           {"12.345", std::nullopt},
           {"0.345.ab", std::nullopt},
           {"-3.345.ab", std::nullopt},
           {"12..ab", std::nullopt},
           {"12.3x.ab", std::nullopt},
           {"99999999999.1.ab", std::nullopt},
           {"", std::nullopt},
       }) {
    auto engine = engine_of(c.mark);
    ASSERT_EQ(engine.has_value(), c.engine.has_value()) << c.mark;
    if (engine) {
      EXPECT_EQ(std::pair(engine->pid, engine->start), *c.engine) << c.mark;
    }
  }
  EXPECT_TRUE(engine_of(agent_mark()));
}

TEST(Reaper, FindsAMarkedProcessInASessionOfItsOwnAndNothingElse) {
  std::string mark = agent_mark();
  // A marked agent whose child moved to a session of its own, and an unmarked neighbour.
  auto agent = start(Command("/bin/sh")
                         .append({"-c", "setsid sleep 1000 </dev/null >/dev/null 2>&1 & exec sleep 1000"})
                         .set_env(std::string(kMarkName), mark));
  // This neighbour has a mark with the same engine prefix and another id, so the search must
  // compare the whole mark.
  auto other = start(Command("sleep").arg("1000").set_env(std::string(kMarkName), agent_mark()));
  std::vector<Process> found;
  // Two processes are expected: the sleep under setsid, and the agent's shell, which exec turns
  // into a sleep while it keeps its pid.
  ASSERT_TRUE(testing::eventually([&] { return (found = marked(processes::read_all(), mark)).size() == 2; }))
      << "found " << found.size() << " marked processes";
  auto own = processes::read_one(agent.pid());
  ASSERT_TRUE(own);
  EXPECT_NE(std::find(found.begin(), found.end(), *own), found.end());
  for (const auto& p : found) EXPECT_NE(p.pid, other.pid());

  auto all = started_by(agent.pid(), mark);
  // The agent is found both through the tree and through its mark, so a size of 2 also shows that
  // duplicates are dropped.
  EXPECT_EQ(all.size(), 2u);
  signal_all(all, SIGKILL);
  for (const auto& p : all) EXPECT_TRUE(testing::eventually([&] { return gone(p); })) << p.pid;
  other.kill_group();
  other.wait();
  agent.wait();
}

TEST(Reaper, EndsWhatTheAgentsOfADeadEngineLeftAndSparesALiveEnginesAgents) {
  // An "engine" that has ended: its pid and start time while it ran.
  auto engine = start(Command("sleep").arg("1000"));
  auto was = processes::read_one(engine.pid());
  ASSERT_TRUE(was);
  engine.kill_group();
  // Reaping frees the pid, so the mark below names a process that no longer exists.
  engine.wait();
  std::string dead_mark = fmt::format("{}.{}.0123456789abcdef", was->pid, was->start);

  auto orphan = start(Command("sleep").arg("1000").set_env(std::string(kMarkName), dead_mark));
  auto ours = start(Command("sleep").arg("1000").set_env(std::string(kMarkName), agent_mark()));
  auto unreadable = start(Command("sleep").arg("1000").set_env(std::string(kMarkName), "not a mark"));
  auto orphan_process = processes::read_one(orphan.pid());
  ASSERT_TRUE(orphan_process);
  // Until the child has executed sleep, its environment may still be the test's, without the mark,
  // and end_orphans would pass over it.
  ASSERT_TRUE(testing::eventually([&] { return environment_value(orphan.pid(), kMarkName) == dead_mark; }));

  // The scan covers the whole machine, so other leftover processes may raise the count above 1.
  EXPECT_GE(end_orphans(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return gone(*orphan_process); })) << "the orphan still runs";
  // try_wait without a status means the child is still running.
  EXPECT_FALSE(ours.try_wait()) << "a live engine's agent was ended";
  EXPECT_FALSE(unreadable.try_wait()) << "a process with a mark that names no engine was ended";
  orphan.wait();
  for (auto* child : {&ours, &unreadable}) {
    child->kill_group();
    child->wait();
  }
}

}  // namespace
}  // namespace quorbelin::system::reaper
