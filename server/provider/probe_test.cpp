/*
 * Checks probing, detection and model lists against shell scripts instead of real agent programs.
 * A test builds a FakeHost, writes a script with it, names that script with set_agent_paths or
 * puts it in the search folder, then compares the outcome. The host has to come before
 * set_agent_paths, because its constructor clears the configured paths. Scripts that start helpers
 * write process ids into files under the host, which the test reads back to look for survivors.
 */
#include "provider/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "provider/testing.h"

namespace quorbelin::provider::probe {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeHost;
using Clock = std::chrono::steady_clock;

// The processes whose process group is `group`, from /proc.
std::vector<pid_t> members_of(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may hold spaces and parentheses itself, so only
    // the last ")" ends it. A process that ended since the listing leaves the line empty and is
    // skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // From "42 (sh) S 1 40 ..." this leaves "S 1 40 ...": state, parent, process group.
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent, pgrp;
    rest >> state >> parent >> pgrp;
    // A killed process stays listed as a zombie until its parent reaps it, so state Z does not
    // count as a survivor.
    if (pgrp == group && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

pid_t read_pid(const stdfs::path& file) {
  EXPECT_TRUE(system::testing::eventually([&] { return !system::testing::read_file(file).empty(); }))
      << "no pid was written to " << file;
  return std::stoi(system::testing::read_file(file));  // throws, failing the test, when there is none
}

TEST(Probe, VersionIsTheFirstWordThatStartsWithADigit) {
  // Only leading v's are dropped, not punctuation at the end, and a no-break space separates words
  // too. "vx 7" gives "7", since an x follows the v in the first word.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"claude 2.1.4 (Claude Code)", "2.1.4"}, {"codex-cli 0.46.0", "0.46.0"}, {"vv3", "3"},
      {"version unknown", std::nullopt},       {"1.2.3,", "1.2.3,"},          {"", std::nullopt},
      {"  v\t\n0.1\n", "0.1"},                 {"vx 7", "7"},                 {"opencode\u00a02.0", "2.0"},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(version_in(text), version) << text;
}

TEST(Probe, DetectionTellsInstalledFailingAndMissingProgramsApart) {
  FakeHost host;
  auto claude = host.program(host.dir / "bin/claude", "echo 'claude 2.1.4 (Claude Code)'");
  set_agent_paths({{AgentKind::Claude, claude.string()}});
  EXPECT_EQ(detect_agent(AgentKind::Claude),
            (types::AgentStatus{AgentKind::Claude, true, "2.1.4", false, "Not signed in — run `claude` to log in"}));

  host.program(claude, "echo 'claude 2.1.4'; exit 1");
  EXPECT_EQ(detect_agent(AgentKind::Claude),
            (types::AgentStatus{AgentKind::Claude, false, std::nullopt, false, "Could not run " + claude.string()}));

  set_agent_paths({{AgentKind::Claude, (host.dir / "gone").string()}});
  EXPECT_EQ(detect_agent(AgentKind::Claude).detail, "No file at " + (host.dir / "gone").string());
  // With no configured path the program is looked up on the search path, whose first folder is
  // host.search.
  set_agent_paths({});
  auto found = host.program(host.search / "opencode", "exit 3");
  EXPECT_EQ(detect_agent(AgentKind::OpenCode).detail, "Could not run " + found.string()) << "found, but it fails";
  EXPECT_EQ(detect_agent(AgentKind::Codex),
            (types::AgentStatus{AgentKind::Codex, false, std::nullopt, false, "Not installed"}));
  EXPECT_FALSE(detect_agent(AgentKind::Api).installed);
}

TEST(Probe, EveryModelListStartsWithDefault) {
  FakeHost host;
  for (auto kind : {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::OpenCode, AgentKind::Api}) {
    auto models = list_models(kind);
    ASSERT_FALSE(models.empty());
    EXPECT_EQ(models[0], (types::ModelOption{.id = std::nullopt, .label = "Default"}));
  }
}

TEST(Probe, AProgramThatNeverEndsIsKilledWithItsGroupAndAHelperThatLeftItCannotHoldTheProbe) {
  FakeHost host;
  // Two helpers: one in the program's group, one in a session of its own that keeps both output
  // pipes open; then the program itself sleeps.
  auto claude = host.program(host.dir / "bin/claude",
                             "echo $$ > '" + (host.dir / "group").string() + "'\n"
                             "/bin/sleep 1000 &\n"
                             "/usr/bin/setsid /bin/sleep 1000 &\n"
                             "echo $! > '" + (host.dir / "escaped").string() + "'\n"
                             "echo started\n"
                             "exec /bin/sleep 1000");
  set_agent_paths({{AgentKind::Claude, claude.string()}});
  auto started = Clock::now();
  // The limit leaves a loaded machine time to start the script and both helpers before it ends them.
  constexpr auto kLimit = std::chrono::milliseconds(2500);
  auto result = probe_in(AgentKind::Claude, {"--version"}, host.dir.path(), kLimit);
  auto took = Clock::now() - started;
  EXPECT_EQ(result, std::nullopt);
  EXPECT_LT(took, kLimit + kReaderGrace + std::chrono::seconds(5)) << "no hang";
  // The probe makes the program a group leader, so the shell's own id in $$ is also the group's;
  // exec keeps that id for the final sleep.
  pid_t group = read_pid(host.dir / "group");
  EXPECT_THAT(members_of(group), ::testing::IsEmpty());
  // setsid does not fork here, as a background job of a script leads no group, so $! is the id of
  // the sleep itself.
  pid_t escaped = read_pid(host.dir / "escaped");
  EXPECT_EQ(::kill(escaped, 0), 0) << "the helper outside the group is still there";
  ::kill(escaped, SIGKILL);

  // The same helper after a program that ends: the probe answers after the grace.
  host.program(claude, "/usr/bin/setsid /bin/sleep 1000 &\necho $! > '" + (host.dir / "escaped").string() +
                           "'\necho 'claude 9.9'");
  started = Clock::now();
  // The program ends at once but its helper holds both pipes, so the readers see no end of stream;
  // what they kept is returned when the grace runs out.
  result = probe(AgentKind::Claude, {"--version"});
  ::kill(read_pid(host.dir / "escaped"), SIGKILL);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->out, "claude 9.9\n");
  EXPECT_LT(Clock::now() - started, kReaderGrace + std::chrono::seconds(5)) << "no hang";
}

TEST(Probe, AVerboseProgramKeepsEightMebibytesOfEachStream) {
  FakeHost host;
  // 100 MiB is far more than is kept. A reader that stopped at 8 MiB would leave the pipe full and
  // the program blocked until the limit.
  auto claude = host.program(host.dir / "bin/claude",
                             "/usr/bin/head -c 104857600 /dev/zero | /usr/bin/tr '\\0' a\necho done >&2");
  set_agent_paths({{AgentKind::Claude, claude.string()}});
  auto result = probe_in(AgentKind::Claude, {}, host.dir.path(), std::chrono::seconds(120));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->out.size(), kKeptBytes);
  EXPECT_EQ(result->out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(result->err, "done\n");
}

TEST(Probe, ProbeUntilEndsAsSoonAsTheOutputIsAccepted) {
  FakeHost host;
  auto agy = host.program(host.dir / "bin/agy", "printf '{\"used\":'; /bin/sleep 0.2; echo '12}'; exec /bin/sleep 1000");
  set_agent_paths({{AgentKind::Antigravity, agy.string()}});
  auto started = Clock::now();
  // The text before the pause, {"used":, has no closing brace and is refused; the rest arrives 0.2
  // s later and is accepted.
  auto result = probe_until(AgentKind::Antigravity, {"usage"}, [](std::string_view out) { return out.find('}') != out.npos; });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->out, "{\"used\":12}\n");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(8)) << "well before the 10 s limit";
}

}  // namespace
}  // namespace quorbelin::provider::probe
