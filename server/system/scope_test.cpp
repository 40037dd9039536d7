/*
 * Checks the names, hash, memory arithmetic and detection behind scopes, then how contained
 * commands are stopped. The FakeSystemd tests put scripts named systemd-run and systemctl first on
 * PATH; these log their arguments, and the tests compare that log with the command lines they
 * expect. Detection happens once per process, yet the tests want different outcomes from it, so
 * each needs a process of its own, with its environment set before the first call. The contained
 * tests switch scopes off and work on real process groups.
 */
#include "system/scope.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "system/contained.h"
#include "system/processes.h"
#include "system/test_support.h"

namespace quorbelin::system::scope {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// prefix, then `digits` lowercase hexadecimal digits, then suffix.
bool shaped(std::string_view text, std::string_view prefix, size_t digits, std::string_view suffix) {
  // The exact length is checked first: without it the prefix and suffix could overlap, or the
  // digits between them could be too many or too few.
  if (text.size() != prefix.size() + digits + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
    return false;
  auto hex = text.substr(prefix.size(), digits);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(Scope, SipHashMatchesTheReference) {
  // The reference vectors of SipHash-2-4: key 00..0f, messages 00..(n-1).
  std::string message;
  // Fifteen bytes make one full 8-byte block and a 7-byte tail, the longest tail there is; the
  // empty message covers the other end.
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  // The key bytes 00 to 0f read as two little-endian 64-bit words, which is why the digits run
  // backwards.
  uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(detail::siphash(k0, k1, 2, 4, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(detail::siphash(k0, k1, 2, 4, message), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash13("x"), detail::siphash(0, 0, 1, 3, "x"));
}

TEST(Scope, NamesSlicesAndUnits) {
  std::string a = build_slice("/opt/Quorbelin.AppImage");
  EXPECT_TRUE(shaped(a, "app-quorbelin-agents-", 16, ".slice")) << a;
  // The same path must give the same slice in every run, or a new run could not find what an
  // earlier one left behind.
  EXPECT_EQ(build_slice("/opt/Quorbelin.AppImage"), a);
  EXPECT_NE(build_slice("/home/p/build/quorbelin"), a);
  EXPECT_TRUE(shaped(unit_name("command"), "quorbelin-command-", 32, ".scope"));
  // Two calls with the same kind must differ, as every scope needs a unit name of its own.
  EXPECT_NE(unit_name("agent"), unit_name("agent"));

  ::setenv("APPIMAGE", "/opt/Quorbelin.AppImage", 1);
  EXPECT_EQ(slice_name(), a);
}

// MemoryHigh changes branch at 12 GiB and MemoryMax at 16 GiB. For 16 GiB, high is max(10, 8) = 10
// and max is max(12, 12) = 12. For 4 GiB the subtractions would go below zero, which unsigned
// numbers cannot hold, so the shares 2 and 3 must win; a total of 0 must give 0 and not a huge
// wrapped number.
TEST(Scope, MemoryLimitsFromTotalMemory) {
  constexpr uint64_t gib = 1ull << 30;
  struct Case {
    uint64_t total;
    MemoryLimits limits;
  } cases[] = {
      {16 * gib, {10 * gib, 12 * gib}}, {8 * gib, {4 * gib, 6 * gib}}, {64 * gib, {58 * gib, 60 * gib}},
      {4 * gib, {2 * gib, 3 * gib}},    {0, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_limits(c.total), c.limits) << c.total;
}

// Fake systemd-run and systemctl first on PATH: both record their arguments; systemd-run runs the
// command after "--", or refuses options the way an older or unusable systemd does.
struct FakeSystemd : ::testing::Test {
  TempDir tmp;
  stdfs::path log_file;
  void SetUp() override {
    log_file = tmp / "calls.log";
    // The call is logged before anything can fail, so refused probes show up too. FAKE_NO_SCOPES
    // refuses everything, FAKE_OLD only the expand option. Otherwise arguments are dropped up to
    // "--" and the rest replaces the script by exec, so the command keeps the process id the
    // caller knows.
    testing::write_script(tmp / "bin/systemd-run",
                          "echo \"systemd-run $*\" >> \"$FAKE_LOG\"\n"
                          "[ -n \"$FAKE_NO_SCOPES\" ] && exit 1\n"
                          "for a; do [ -n \"$FAKE_OLD\" ] && [ \"$a\" = --expand-environment=no ] && exit 1; done\n"
                          "while [ $# -gt 0 ]; do if [ \"$1\" = -- ]; then shift; exec \"$@\"; fi; shift; done\n"
                          "exit 1");
    // FAKE_STATUS sets the exit status of every systemctl call alike; without it they succeed.
    testing::write_script(tmp / "bin/systemctl", "echo \"systemctl $*\" >> \"$FAKE_LOG\"\nexit ${FAKE_STATUS:-0}");
    testing::prepend_path(tmp / "bin");
    ::setenv("FAKE_LOG", log_file.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    ::setenv("APPIMAGE", "/opt/Q.AppImage", 1);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::string text = testing::read_file(log_file);
    // Only text ended by a line feed becomes a call; j gets its value in the loop condition before
    // the body reads it.
    for (size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) lines.push_back(text.substr(i, j - i));
    return lines;
  }
  // The command line of a detection probe: it runs "true" in the slice and, unlike a real scope,
  // names no unit.
  std::string probe_line(bool expand) {
    return "systemd-run --user --scope --quiet --collect " + std::string(expand ? "--expand-environment=no " : "") +
           "--slice=" + build_slice("/opt/Q.AppImage") +
           " --property=OOMPolicy=stop --property=TimeoutStopSec=5s -- true";
  }
};

TEST_F(FakeSystemd, DetectionStopsTheOldSliceProbesAndLimitsMemory) {
  // The first call in this process, so the detection runs here and fills the log.
  auto run = systemd_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (SystemdRun{(tmp / "bin/systemd-run").native(), true}));
  auto lines = calls();
  // The order is part of the check: stop the leftovers, probe once, then limit the parent slice.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "systemctl --user stop " + build_slice("/opt/Q.AppImage"));
  EXPECT_EQ(lines[1], probe_line(true));
  // Only the start is compared, because the numbers depend on the memory of the machine running
  // the test.
  EXPECT_TRUE(lines[2].starts_with("systemctl --user set-property --runtime app-quorbelin-agents.slice MemoryHigh="));
}

TEST_F(FakeSystemd, ASecondInstanceLeavesTheRunningInstancesSliceAlone) {
  // The running instance: holds the lock through an open file of its own.
  int other = ::open(instance_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // A flock belongs to the open file, not to the process, so this second open conflicts with the
  // code under test just as another process would.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  // Losing the lock does not turn scopes off; it only leaves out the stop.
  ASSERT_TRUE(systemd_run());
  auto lines = calls();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "systemctl --user stop " + build_slice("/opt/Q.AppImage")), 0);
  // With no stop before it, the probe is the first call in the log.
  EXPECT_EQ(lines[0], probe_line(true));

  // Once that instance is gone the lock is free for the next one, which holds it from then on.
  ::close(other);
  // Closing the only descriptor of that open file released its lock, so this attempt succeeds.
  EXPECT_TRUE(hold_instance_lock());
  int later = ::open(instance_lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(later, 0);
  // The lock must still be held after hold_instance_lock has returned, so a try through a fresh
  // open file is refused.
  EXPECT_NE(::flock(later, LOCK_EX | LOCK_NB), 0);
  ::close(later);
}

TEST_F(FakeSystemd, OlderSystemdGetsTheSecondProbeAndNoExpandOption) {
  ::setenv("FAKE_OLD", "1", 1);
  auto run = systemd_run();
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->expand_environment);
  auto lines = calls();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], probe_line(true));
  EXPECT_EQ(lines[2], probe_line(false));

  auto [cmd, unit] = in_scope(process::Command("echo").arg("hi"), "agent", "5s");
  ASSERT_TRUE(unit);
  // The result of the probe must carry over to real commands, since this systemd-run would refuse
  // the option there too.
  EXPECT_EQ(std::find(cmd.args.begin(), cmd.args.end(), "--expand-environment=no"), cmd.args.end());
}

TEST_F(FakeSystemd, UnusableUserManagerTurnsScopesOff) {
  // Capturing has to begin before the detection, which writes its message just once.
  testing::capture_logs();
  ::setenv("FAKE_NO_SCOPES", "1", 1);
  EXPECT_EQ(systemd_run(), std::nullopt);
  std::vector<testing::LogLine> expected{
      {logging::LogLevel::Info, "quorbelin_server::system::scope", "agent scopes are off: systemd-run could not start a scope"}};
  EXPECT_EQ(testing::captured_logs(), expected);
  auto [cmd, unit] = in_scope(process::Command("true"), "command", "3s");
  // Without scopes the command comes back unwrapped, and the empty unit tells the caller there is
  // nothing to stop by name.
  EXPECT_EQ(unit, std::nullopt);
  EXPECT_EQ(cmd.program, "true");
}

TEST_F(FakeSystemd, WrappedCommandKeepsItsEnvironmentAndFolderButTakesNewStreams) {
  ::setenv("QB_GONE", "x", 1);
  process::Command agent("/bin/sh");
  // The form ${QB_GONE-removed} gives "removed" only when the variable is unset, so an empty value
  // would not pass for a removed one.
  agent.append({"-c", "echo \"$QB_SET ${QB_GONE-removed} $(pwd) $(cat /proc/self/oom_score_adj)\""})
      .set_env("QB_SET", "set")
      .remove_env("QB_GONE")
      .dir(tmp.path())
      .out(process::Stdio::Null);
  auto [cmd, unit] = in_scope(agent, "agent", "5s");
  ASSERT_TRUE(unit);
  EXPECT_TRUE(shaped(*unit, "quorbelin-agent-", 32, ".scope"));
  // Ten arguments belong to systemd-run, the last being "--"; the wrapped program therefore sits
  // at index 10.
  std::vector<std::string> head(cmd.args.begin(), cmd.args.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"--user", "--scope", "--quiet", "--collect", "--expand-environment=no",
                                            "--slice=" + build_slice("/opt/Q.AppImage"), "--unit=" + *unit,
                                            "--property=OOMPolicy=stop", "--property=TimeoutStopSec=5s", "--"}));
  EXPECT_EQ(cmd.args[10], "/bin/sh");
  // The agent asked for a null stdout, but the wrapper is back at Inherit: streams are not carried
  // over and must be set on the result.
  EXPECT_EQ(cmd.stdout_mode, process::Stdio::Inherit);
  auto out = process::run(cmd);
  ASSERT_TRUE(out);
  // The settings made on the wrapper reach the shell through the exec in the fake, and so does the
  // score written before the first exec.
  EXPECT_EQ(out->out, "set removed " + tmp.path().native() + " 800\n");
}

TEST_F(FakeSystemd, SliceMemoryLimitFromMeminfo) {
  testing::capture_logs();
  // 16777216 kB is 16 GiB, giving 10 GiB (10737418240) and 12 GiB (12884901888). MemTotal is put
  // second so that the line has to be found by its name.
  testing::write_file(tmp / "meminfo", "MemFree:  1 kB\nMemTotal:       16777216 kB\n");
  limit_slice(tmp / "meminfo");
  EXPECT_EQ(calls(), std::vector<std::string>{"systemctl --user set-property --runtime app-quorbelin-agents.slice "
                                              "MemoryHigh=10737418240 MemoryMax=12884901888 MemorySwapMax=infinity"});
  testing::write_file(tmp / "meminfo", "MemFree:  1 kB\nMemTotal: lots kB\n");
  limit_slice(tmp / "meminfo");
  limit_slice(tmp / "missing");
  // Neither the unreadable number nor the missing file led to a call, so the log still holds the
  // one from before, and no message was written.
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(testing::captured_logs().empty());

  ::setenv("FAKE_STATUS", "1", 1);
  // A leading plus sign is accepted: 4194304 kB is 4 GiB, giving limits of 2 GiB and 3 GiB.
  testing::write_file(tmp / "meminfo", "MemTotal: +4194304 kB\n");
  limit_slice(tmp / "meminfo");
  // The fake logs before it exits with 1, so the call is seen although it failed; the failure only
  // costs a warning.
  EXPECT_EQ(calls().back(), "systemctl --user set-property --runtime app-quorbelin-agents.slice "
                            "MemoryHigh=2147483648 MemoryMax=3221225472 MemorySwapMax=infinity");
  std::vector<testing::LogLine> expected{{logging::LogLevel::Warning, "quorbelin_server::system::scope",
                                          "could not set the memory limit on app-quorbelin-agents.slice"}};
  EXPECT_EQ(testing::captured_logs(), expected);
}

TEST_F(FakeSystemd, WithoutRuntimeDirNothingRunsAndChildrenStillGetTheOomScore) {
  ::unsetenv("XDG_RUNTIME_DIR");
  // Holds as long as the test program was not itself started from inside an agent's scope.
  EXPECT_FALSE(in_agent_scope());
  auto [cmd, unit] = in_scope(process::Command("cat").arg("/proc/self/oom_score_adj"), "agent", "5s");
  EXPECT_EQ(unit, std::nullopt);
  EXPECT_EQ(cmd.program, "cat");
  EXPECT_EQ(process::run(cmd)->out, "800\n");
  // The fakes create this file on their first call, so its absence shows that neither was run.
  EXPECT_FALSE(stdfs::exists(log_file));
}

TEST_F(FakeSystemd, StopFallsBackToTheGroupWhenTheUnitStopFails) {
  ::setenv("FAKE_STATUS", "1", 1);
  // FAKE_STATUS makes every systemctl call fail, while the fake systemd-run still starts the
  // sleep, so the range has a unit that cannot be stopped by name.
  auto started = contained::spawn(process::Command("sleep").arg("30"), process::Stdio::Null);
  ASSERT_TRUE(started);
  auto& [child, range] = *started;
  ASSERT_TRUE(range.unit);
  range.stop();
  auto status = child.wait_for(testing::kStuck);  // SIGTERM, long before the watchdog's SIGKILL
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  // The failing is-active call counts as not running.
  EXPECT_FALSE(range.running());
  auto lines = calls();  // the fake systemd-run logs as it runs, so the order is not fixed
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "systemctl --user stop --no-block " + *range.unit), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "systemctl --user is-active --quiet " + *range.unit), 1);
}

}  // namespace
}  // namespace quorbelin::system::scope

namespace quorbelin::system::contained {
namespace {
using namespace std::chrono_literals;

Spawned spawn_sh(const std::string& script) {
  ::unsetenv("XDG_RUNTIME_DIR");  // scopes off: the commands run as plain process groups
  auto started = spawn(process::Command("/bin/sh").append({"-c", script}), process::Stdio::Null);
  EXPECT_TRUE(started);
  return std::move(*started);
}

// A shell that ignores SIGTERM, returned once the trap is in place.
Spawned spawn_stubborn() {
  // An ignored signal stays ignored in the programs a shell starts, so the sleep survives SIGTERM
  // as well and only SIGKILL ends the group.
  auto spawned = spawn_sh("trap '' TERM; echo ready; sleep 60");
  process::LineReader lines(spawned.child.out.get());
  EXPECT_EQ(lines.next(), "ready");
  return spawned;
}

TEST(Contained, ChildLeadsItsGroupWithARaisedOomScore) {
  // With exec the sleep takes over the shell's process, so the group has a single member with the
  // child's own id.
  auto [child, range] = spawn_sh("exec sleep 30");
  EXPECT_EQ(range.unit, std::nullopt);
  EXPECT_EQ(range.group, child.pid());
  // The start time tells this leader from a later process that happens to get the same id.
  EXPECT_EQ(range.leader_start, processes::read_one(child.pid())->start);
  EXPECT_EQ(processes::read_one(child.pid())->pid, child.pid());
  std::string score = testing::read_file("/proc/" + std::to_string(child.pid()) + "/oom_score_adj");
  EXPECT_EQ(score, "800\n");
  EXPECT_TRUE(range.running());
  child.kill_group();
}

TEST(Contained, StopKillsACommandThatIgnoresTermWithinTheGrace) {
  auto [child, range] = spawn_stubborn();
  auto start = std::chrono::steady_clock::now();
  range.stop();
  auto status = child.wait_for(testing::kStuck);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  // The lower bound shows that SIGKILL waited for the grace and did not come at once.
  EXPECT_GE(took, 2500ms);
  // Killed after the grace, not left to its minute of sleep; a loaded machine may be late to it.
  EXPECT_LT(took, 15s);
  // Waiting for the child covers the leader alone; another killed member can remain visible for a
  // moment, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return !processes::group_alive(range.group); })) << "the group outlived its leader";
  EXPECT_FALSE(range.running());  // the sleep went with its group
}

TEST(Contained, FinalKillSparesAGroupWhoseLeaderIsAnotherProcess) {
  auto [child, range] = spawn_stubborn();
  Range stale = range;
  stale.leader_start = "1";  // as if the id now belonged to a newer process
  stale.stop(100ms);
  // 600 ms is well past the 100 ms grace, so a final kill would have shown by now; no status means
  // the child is still alive.
  EXPECT_EQ(child.wait_for(600ms), std::nullopt);
  // The range with the true start time does kill it, which shows that the start time alone made
  // the difference.
  range.stop(100ms);
  EXPECT_TRUE(child.wait_for(testing::kStuck));
}

TEST(Contained, RunningFollowsLiveMembersNotTheZombieLeader) {
  // The shell exits at once and leaves the sleep behind in its group.
  auto [child, range] = spawn_sh("sleep 30 & exit 0");
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the leader stays a zombie and keeps its id, and
  // with it the group id, from being reused.
  ASSERT_EQ(::waitid(P_PID, child.pid(), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(range.running());  // the background sleep is still in the group
  ::kill(-range.group, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !range.running(); }))
      << "the killed sleep still counts; only the unreaped leader is left";
  // Reaps the leader only now, as the checks above need it as a zombie.
  child.wait();
}

}  // namespace
}  // namespace quorbelin::system::contained
