// The scripted stand-in agent program, run through the sandboxed runner as a provider would run it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "agents/agent_run.h"
#include "system/test_support.h"

namespace quorbelin::agent_testing {
namespace {

using namespace std::chrono_literals;
using system::testing::read_file;
using system::testing::write_file;

bool group_gone(pid_t group) { return ::kill(-group, 0) == -1 && errno == ESRCH; }

TEST(StandInAgent, FollowsItsScript) {
  Sandbox sandbox;
  // The program stops at "exit 3", so "never" is not printed. "child" leaves a process behind for
  // the group check at the end.
  write_file(sandbox / "script", "print {\"event\":\"init\"}\nwait-input\nprint after input\nstderr to stderr\n"
                                 "child\nsleep 10\n# a comment\nexit 3\nprint never\n");
  auto cmd = sandboxed(QUORBELIN_STAND_IN_AGENT, sandbox, {"--flag"});
  cmd.set_env("FAKE_AGENT_SCRIPT", (sandbox / "script").string())
      .set_env("FAKE_AGENT_STDIN", (sandbox / "stdin").string());
  // The script waits for one line but two are sent. The second still reaches the copy, because
  // input is read on its own thread during the sleep.
  Finished run = agent_testing::run(cmd, "first line\nsecond line\n", 30s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status.code(), 3);
  EXPECT_EQ(run.out, "{\"event\":\"init\"}\nafter input\n");
  EXPECT_EQ(run.err, "to stderr\n");
  // Two lines were printed, but "after input" is not JSON and is left out.
  ASSERT_EQ(run.json_lines().size(), 1u);
  EXPECT_EQ(read_file(sandbox / "stdin"), "first line\nsecond line\n");
  // The child it left in its process group went with the group.
  EXPECT_TRUE(group_gone(run.group));
}

TEST(StandInAgent, EndsAsTheScriptSays) {
  struct Case {
    std::string script;
    std::optional<std::string> input;
    // A run ends by code or by signal, so each case fills one and leaves the other empty.
    std::optional<int> code, signal;
    bool timed_out = false;
  } cases[] = {
      {"print a\n", std::nullopt, 0, std::nullopt},
      {"signal 15\n", std::nullopt, std::nullopt, 15},
      {"wait-input\nexit 4\n", std::nullopt, 0, std::nullopt},  // input ends first: a normal end
      {"bogus\n", std::nullopt, 99, std::nullopt},
      {"sleep 60000\n", std::nullopt, std::nullopt, SIGKILL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Sandbox sandbox;
    write_file(sandbox / "script", c.script);
    auto cmd = sandboxed(QUORBELIN_STAND_IN_AGENT, sandbox, {});
    cmd.set_env("FAKE_AGENT_SCRIPT", (sandbox / "script").string());
    // The case meant to time out sleeps 60000 ms against a limit of 1 s; the others get ample
    // time.
    Finished run = agent_testing::run(cmd, c.input, c.timed_out ? 1s : 30s);
    EXPECT_EQ(run.status.code(), c.code);
    EXPECT_EQ(run.status.signal(), c.signal);
    EXPECT_EQ(run.timed_out, c.timed_out);
    EXPECT_TRUE(group_gone(run.group));
  }
}

TEST(StandInAgent, AsAgyRecordsItsArgumentsAndListsModels) {
  Sandbox sandbox;
  auto cmd = sandboxed(QUORBELIN_AGY, sandbox, {"--output-format", "stream-json", "--print=hello there"});
  cmd.set_env("FAKE_AGENT_RECORD", (sandbox / "record").string()).set_env("QUORBELIN_SYSTEM_PROMPT", "Be brief.");
  // The script has no final line feed; its last line is still read, and "print" adds one to the
  // output.
  write_file(sandbox / "script", R"(print {"event":"result","result":{"status":"SUCCESS"}})");
  cmd.set_env("FAKE_AGENT_SCRIPT", (sandbox / "script").string());
  Finished turn = agent_testing::run(cmd, std::nullopt, 30s);
  EXPECT_EQ(turn.status.code(), 0);
  EXPECT_EQ(turn.out, "{\"event\":\"result\",\"result\":{\"status\":\"SUCCESS\"}}\n");
  Json record = json::parse(read_file(sandbox / "record")).value();
  // The program's own path is not among the recorded arguments.
  EXPECT_EQ(record["args"], (Json{"--output-format", "stream-json", "--print=hello there"}));
  EXPECT_EQ(record["env"]["QUORBELIN_SYSTEM_PROMPT"], "Be brief.");
  EXPECT_EQ(record["env"]["HOME"], sandbox.home().string());

  // A fresh command without FAKE_AGENT_SCRIPT, since with a script the "models" argument would be
  // ignored.
  Finished models = agent_testing::run(sandboxed(QUORBELIN_AGY, sandbox, {"models"}), std::nullopt, 30s);
  EXPECT_EQ(models.status.code(), 0);
  EXPECT_EQ(models.out, "gemini-3-pro\tGemini 3 Pro\ngemini-3-flash\tGemini 3 Flash\n");
}

}  // namespace
}  // namespace quorbelin::agent_testing
